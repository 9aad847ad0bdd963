#!/usr/bin/env bash
# A "hello" JavaScript page (reads one request variable, writes 1 KiB) run
# in-process by this server (Release build) and by nginx's JavaScript module
# (njs) doing the same, both pinned to the same core and measured in turn, wrk on other cores,
# keep-alive. Prints requests/s and the ratio, the CPU time and context
# switches per request of each server, then the memory each further
# cached script costs this server (RSS growth over 50 distinct pages, each
# loaded once). An answer other than 200 with the expected body, or any
# non-2xx answer during a run, is a failure: no rate is printed.
# BEFORE=path adds a second build of this server (an older one, say),
# measured in turn on the same core in the same rounds, with its ratio to
# nginx+njs and this build's ratio to it.
# Usage: [BIN=path] [ROUNDS=2] [BEFORE=path] bench/jscript/run.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duration=${1:-5}
connections=${2:-16}
rounds=${ROUNDS:-2}
before_bin=${BEFORE:-}
if [ -n "$before_bin" ] && [ ! -x "$before_bin" ]; then
  echo "bench/jscript: BEFORE=$before_bin is not an executable" >&2
  exit 1
fi

. "$root/bench/lib.sh"
build_release

cores=$(nproc)
if [ "$cores" -lt 4 ]; then
  echo "bench/jscript: needs at least 4 cores (has $cores)" >&2
  exit 1
fi
client_cores="2-$((cores - 1))"
client_threads=2

work=$(mktemp -d)
trap 'stop_all; rm -rf "$work"' EXIT

data="$work/Tesk/teskqvel"
docs="$data/pub"
mkdir -p "$docs" "$work/njs" "$work/nginx"
# The body: "hello world\n" and padding to 1024 bytes.
pad=$(head -c $((1024 - 12)) /dev/zero | tr '\0' 'x')
printf 'hello world\n%s' "$pad" >"$work/expected"

cat >"$docs/hello.jss" <<JS
__declare_const("pad");
var pad = "$pad";
function main() {
    webserver.write_response("hello " + webserver.environment_var("QUERY_STRING") + "\n" + pad);
}
JS
for i in $(seq 1 50); do cp "$docs/hello.jss" "$docs/extra$i.jss"; done

cat >"$work/njs/hello.js" <<JS
var pad = "$pad";
function hello(r) {
    r.headersOut["Content-Type"] = "text/plain; charset=utf-8";
    r.return(200, "hello " + r.variables.args + "\n" + pad);
}
export default { hello };
JS

qport=$(free_port)
nport=$(free_port)
printf '[param]\r\nserver_port=%s\r\nhttps_port=0\r\nhost_name=127.0.0.1\r\ntrace=0\r\nfunc_trace=0\r\n' \
  "$qport" >"$data/global.ini"
printf 'Require all granted\nqvel_logging disable\nAddHandler java-script .jss\n' >"$data/.htaccess"
printf 'text/plain txt\n' >"$data/mime.types"
# Both servers on core 0, measured in turn: this VM slows a single core now
# and then for half a minute, which must not fall on one side only.
XDG_DATA_HOME="$work" taskset -c 0 "$binary" >/dev/null 2>&1 &
qpid=$!
pids+=($qpid)
# The older build serves a copy of the same tree on its own port.
bpid="" bport=""
if [ -n "$before_bin" ]; then
  mkdir -p "$work/before/Tesk"
  cp -a "$data" "$work/before/Tesk/teskqvel"
  bport=$(free_port)
  printf '[param]\r\nserver_port=%s\r\nhttps_port=0\r\nhost_name=127.0.0.1\r\ntrace=0\r\nfunc_trace=0\r\n' \
    "$bport" >"$work/before/Tesk/teskqvel/global.ini"
  XDG_DATA_HOME="$work/before" taskset -c 0 "$before_bin" >/dev/null 2>&1 &
  bpid=$!
  pids+=($bpid)
fi

cat >"$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_js_module.so;
worker_processes 1;
daemon off;
master_process off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    js_path "$work/njs/";
    js_import hello from hello.js;
    server {
        listen 127.0.0.1:$nport;
        location = /hello.jss { js_content hello.hello; }
    }
}
CONF
taskset -c 0 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
npid=$!
pids+=($npid)

wait_ready() { # port
  for _ in $(seq 1 100); do
    check_answer "http://127.0.0.1:$1/hello.jss?world" "$work/expected" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 does not answer hello.jss with 200 and the 1 KiB body:" >&2
  curl -si "http://127.0.0.1:$1/hello.jss?world" | head -20 >&2 || true
  cat "$work/nginx/stderr" "$work/nginx/error.log" 2>/dev/null | tail -5 >&2 || true
  exit 1
}
wait_ready "$qport"
wait_ready "$nport"
[ -n "$before_bin" ] && wait_ready "$bport"

# Voluntary and involuntary context switches of all threads of a process;
# counted over the warm-up second and the run, both at about the same rate.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'; }

echo "== JavaScript hello (1 KiB): teskqvel and nginx+njs in turn on core 0, wrk on $client_cores ($client_threads threads, $connections connections)"
# Measures one server once and adds its rate, CPU and context switches per
# request to the totals named by PREFIX (q, n or b): PREFIX, PREFIXus, PREFIXcs.
measure_into() {
  local prefix=$1 name=$2 port=$3 pid=$4 c0 c1
  local -n total=$prefix total_us=${prefix}us total_cs=${prefix}cs
  c0=$(switches "$pid")
  measure "$name" "http://127.0.0.1:$port/hello.jss?world" "$work/expected" "$pid" \
    "$client_cores" "$client_threads" "$connections" "$duration"
  if [ "$m_ok" != 1 ]; then echo "FAILED: $m_error" >&2; exit 1; fi
  c1=$(switches "$pid")
  total=$(awk -v a="$total" -v b="$m_rate" 'BEGIN { print a + b }')
  total_us=$(awk -v a="$total_us" -v b="$m_us" 'BEGIN { print a + b }')
  total_cs=$(awk -v a="$total_cs" -v c=$((c1 - c0)) -v r="$m_rate" -v s="$((duration + 1))" 'BEGIN { print a + c / (r * s) }')
}
q=0 n=0 qus=0 nus=0 qcs=0 ncs=0 b=0 bus=0 bcs=0
for _ in $(seq 1 "$rounds"); do
  if [ -n "$before_bin" ]; then measure_into b before "$bport" "$bpid"; fi
  measure_into q teskqvel "$qport" "$qpid"
  measure_into n nginx "$nport" "$npid"
done
awk -v q="$q" -v n="$n" -v r="$rounds" 'BEGIN {
  printf "hello.jss  teskqvel %8.0f  nginx+njs %8.0f  req/s   teskqvel/nginx %.2f\n", q / r, n / r, q / n }'
awk -v q="$qus" -v n="$nus" -v qc="$qcs" -v nc="$ncs" -v r="$rounds" 'BEGIN {
  printf "per request: teskqvel %.1f us CPU, %.1f context switches; nginx+njs %.1f us CPU, %.1f context switches\n", q / r, qc / r, n / r, nc / r }'
if [ -n "$before_bin" ]; then
  awk -v bq="$b" -v q="$q" -v n="$n" -v bu="$bus" -v bc="$bcs" -v r="$rounds" 'BEGIN {
    printf "before     %8.0f req/s   before/nginx %.2f   teskqvel/before %.2f   before per request %.1f us CPU, %.1f context switches\n",
      bq / r, bq / n, q / bq, bu / r, bc / r }'
fi

rss() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
before=$(rss "$qpid")
for i in $(seq 1 50); do
  check_answer "http://127.0.0.1:$qport/extra$i.jss?world" "$work/expected" || {
    echo "FAILED: extra$i.jss" >&2
    exit 1
  }
done
after=$(rss "$qpid")
awk -v b="$before" -v a="$after" 'BEGIN {
  printf "memory per cached script: %.0f KiB (RSS %d -> %d KiB over 50 scripts)\n", (a - b) / 50, b, a }'
