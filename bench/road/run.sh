#!/usr/bin/env bash
# The files and folders one request passes (a static GET, a PROPFIND Depth 1
# and a GET through the forwarding proxy): the tree at SRC (default: this one)
# is built with every function's entry recorded, and each request's second
# run is counted. Run it on two checkouts to compare a change's before and
# after the same way.
#
# Usage: [SRC=path] bench/road/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${SRC:-$here/../..}" && pwd)
out=$src/build/road
mkdir -p "$out"
gcc -O2 -shared -fPIC -o "$out/libroadhook.so" "$here/road_hook.c" -lpthread
flags="-finstrument-functions -finstrument-functions-exclude-file-list=/usr/"
launcher=()
# The roads are told apart by the source paths in the debug information: a
# cached object compiled in another checkout would carry that checkout's paths
# (ccache's base_dir and no_hash_dir let such hits through), so they are off.
unset CCACHE_BASEDIR CCACHE_NOHASHDIR
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ_TESTS=OFF "${launcher[@]}" \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed -L$out -lroadhook -Wl,-rpath,$out" >/dev/null
cmake --build "$out" -j "${JOBS:-4}" --target teskqvel >/dev/null
ROAD_REPO=$src TQ_BUILD_DIR=$out /usr/bin/python3 "$here/count.py"
