#!/usr/bin/env bash
# Static files with keep-alive from this server (Release build) and its
# peers, side by side in one run: nginx, nginx with open_file_cache, lighttpd
# and h2o. 1 KiB, 64 KiB and 1 MiB files at 64 and 256 connections, servers
# pinned to 1 core (one worker), 2 cores and 4 cores (as many workers),
# access log off and on; HTTPS 1 KiB and gzip on the fly of a 64 KiB text
# file (level 1, memory level 8, window 15 everywhere) at 1 core; the
# resident size of this server sampled over a long run at 256 connections,
# judged flat or growing. In the
# one-core block an nginx answering the 1 KiB text from memory ("mem", a
# fixed `return 200`) shows the limit of the machine's loopback for the
# 1 KiB rows.
# Per row: requests/s, this server's ratio to each peer and to the best of
# them, CPU µs and system calls per request (perf stat on the system-call
# entry tracepoint, every thread of every process of the server), the busy
# µs per request of wrk's cores (on the loopback a server may leave part of
# a large body's sending to the client's acknowledgements, which the
# client's cores then do: the two CPU columns together are the whole
# cost), this server's thread count beside the peers' worker counts. The
# servers of a block run on the same cores and are measured in turn; wrk
# runs on other cores. A row whose answers are not all 200 with the right
# body is printed as FAILED and the script exits non-zero.
#
# SERVER_CPUS lists the cores the servers are pinned to (default 0-3; the
# blocks take its first one, two and four, a block needing more than listed
# is left out) and CLIENT_CPUS those of wrk (default: the cores after 3), so
# that the benchmark can run beside other work.
#
# BEFORE=path adds a second build of this server (an older one, say) as its
# own column, measured in the same run on the same cores, with the ratio of
# this build to it. QUICK=1 runs a subset in a few minutes: at 1 core 1 KiB
# at 64 and 256 connections, 64 KiB at 64, 1 MiB at 64 and 256, HTTPS and
# gzip; access log on at 1 core; 1 KiB at 256 connections at 2 and 4 cores;
# and a 10 s resident-size run.
#
# ROUNDS=N measures each row N times, every server once in turn per round,
# and prints each server's median: one core's rows drift by 10-30 % from
# run to run, more than most differences between the servers.
#
# Usage: [BIN=path] [BEFORE=path] [QUICK=1] [DURATION=3] [ROUNDS=1] [RSS_SECONDS=60]
#        [SERVER_CPUS=list] [CLIENT_CPUS=list] bench/serving/run.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
quick=${QUICK:-0}
if [ "$quick" = 1 ]; then
  duration=${DURATION:-2}
  rss_seconds=${RSS_SECONDS:-10}
else
  duration=${DURATION:-3}
  rss_seconds=${RSS_SECONDS:-60}
fi
rounds=${ROUNDS:-1}
case "$rounds" in
  '' | *[!0-9]* | 0)
    echo "bench/serving: ROUNDS=$rounds is not a positive count" >&2
    exit 1
    ;;
esac

build_release || exit 1
BIN=$binary
before_bin=${BEFORE:-}
if [ -n "$before_bin" ] && [ ! -x "$before_bin" ]; then
  echo "bench/serving: BEFORE=$before_bin is not an executable" >&2
  exit 1
fi

cores=$(nproc)
server_list=${SERVER_CPUS:-0-3}
client_list=${CLIENT_CPUS:-}
if [ -z "$client_list" ]; then
  if [ "$cores" -lt 6 ]; then
    echo "bench/serving: needs at least 6 cores (has $cores), or SERVER_CPUS and CLIENT_CPUS" >&2
    exit 1
  fi
  client_list="4-$((cores - 1))"
fi
server_cpus=($(cpu_list "$server_list")) || exit 1
client_count=$(cpu_list "$client_list" | wc -l) || exit 1
if [ "${#server_cpus[@]}" -lt 1 ] || [ "$client_count" -lt 1 ]; then
  echo "bench/serving: SERVER_CPUS and CLIENT_CPUS must each name a core" >&2
  exit 1
fi
if cpu_list "$client_list" | grep -qxF -f <(printf '%s\n' "${server_cpus[@]}"); then
  echo "bench/serving: SERVER_CPUS ($server_list) and CLIENT_CPUS ($client_list) share a core" >&2
  exit 1
fi
client_cores=$client_list
client_threads=$((client_count < 4 ? client_count : 4))
# The first N server cores, as a taskset list.
first_cpus() {
  local IFS=,
  echo "${server_cpus[*]:0:$1}"
}

work=$(mktemp -d)
chmod 755 "$work"
trap 'stop_all; rm -rf "$work"' EXIT

# Each build of this server gets a program-data directory of its own under
# its own XDG_DATA_HOME; the document tree is the same files in each.
data="$work/ours/Tesk/teskqvel"
docs="$data/pub"
mkdir -p "$docs/gz" "$work/logs"
head -c 1024 /dev/zero | tr '\0' 'b' >"$docs/f1k.txt"
f1k_text=$(cat "$docs/f1k.txt")
# The same file under a path as people name theirs (42 bytes, two folders),
# asked for once more with the head a browser sends (a dozen fields, most of
# them without a slot of their own in any server).
browser_head=(-H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
  -H "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
  -H "Accept-Language: en-US,en;q=0.5" -H "Upgrade-Insecure-Requests: 1"
  -H "Sec-Fetch-Dest: document" -H "Sec-Fetch-Mode: navigate" -H "Sec-Fetch-Site: none"
  -H "Sec-Fetch-User: ?1" -H "DNT: 1" -H "Sec-GPC: 1")
deep=/photos/2024-summer/holiday-picture-01.txt
mkdir -p "$docs${deep%/*}"
cp "$docs/f1k.txt" "$docs$deep"
head -c 65536 /dev/zero | tr '\0' 'c' >"$docs/f64k.txt"
head -c 1048576 /dev/urandom >"$docs/f1m.bin"
# Text that compresses as prose does.
for _ in $(seq 1 40); do cat /usr/share/common-licenses/GPL-3 2>/dev/null || seq 1 2000; done |
  head -c 65536 >"$docs/gz/t64k.txt"
# The gzip row compares equal work: level 1, memory level 8 and a 32 KiB
# window (15 bits) in every server, the peers' own choice. This server's
# default memory level is 9, which costs it some speed for a smaller body;
# the row sets 8 here and says so in its output.
gzip_params="level 1, memory level 8, window 15 bits"
printf 'SetOutputFilter DEFLATE\nDeflateCompressionLevel 1\nDeflateMemLevel 8\nDeflateWindowSize 15\n' \
  >"$docs/gz/.htaccess"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -days 2 -keyout "$data/khttp_private_key.pem" -out "$data/khttp_certificate.pem" >/dev/null 2>&1
cat "$data/khttp_certificate.pem" "$data/khttp_private_key.pem" >"$work/lighttpd.pem"
if [ -n "$before_bin" ]; then
  mkdir -p "$work/before/Tesk"
  cp -a "$data" "$work/before/Tesk/teskqvel"
  # The before build serves the very files the others serve (links, not
  # copies): a copy's pages lie in the page cache in larger pieces than those
  # of the file as it was written, and a 1 MiB answer costs a server a
  # quarter less CPU from them, which would be taken for the build's doing.
  rm -rf "$work/before/Tesk/teskqvel/pub"
  cp -al "$docs" "$work/before/Tesk/teskqvel/pub"
fi
chmod -R a+rX "$work"

wait_up() { # url file [curl options]
  for _ in $(seq 1 100); do
    check_answer "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  check_answer "$@"
  return 1
}

# The servers of a block: parallel arrays, one entry per column.
s_names=() s_pids=() s_ports=() s_tls_ports=() s_workers=() s_only=()

# start_ours NAME BINARY XDG_HOME CORES LOG(on|off)
start_ours() {
  local name=$1 bin=$2 home=$3 cpus=$4 log=$5
  local d="$home/Tesk/teskqvel" port tport
  port=$(free_port)
  tport=$(free_port)
  rm -rf "$d/pub/logs"
  printf '[param]\r\nserver_port=%s\r\nhttps_port=%s\r\nhost_name=127.0.0.1\r\ntrace=0\r\nfunc_trace=0\r\nmax_connections=5000\r\n' \
    "$port" "$tport" >"$d/global.ini"
  if [ "$log" = on ]; then
    printf 'Require all granted\nqvel_logging enable\n' >"$d/.htaccess"
  else
    printf 'Require all granted\nqvel_logging disable\n' >"$d/.htaccess"
  fi
  printf 'text/plain txt\napplication/octet-stream bin\n' >"$d/mime.types"
  XDG_DATA_HOME="$home" taskset -c "$cpus" "$bin" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  s_names+=("$name") s_pids+=("$pid") s_ports+=("$port") s_tls_ports+=("$tport") s_workers+=(threads)
  s_only+=(all)
}

# start_nginx NAME CORES WORKERS LOG(on|off) KIND(files|cached|memory)
start_nginx() {
  local name=$1 cpus=$2 workers=$3 log=$4 kind=$5
  local dir="$work/$name" port sport nlog="access_log off;" extra="" root_block
  port=$(free_port) sport=$(free_port)
  [ "$log" = on ] && nlog="access_log $work/logs/$name.log;"
  case "$kind" in
    cached)
      extra="open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_errors on;"
      ;;
  esac
  if [ "$kind" = memory ]; then
    # The same 1 KiB as the file, from memory: no file system at all.
    root_block="location = /f1k.txt { default_type text/plain; return 200 \"$f1k_text\"; }"
  else
    root_block="root $docs;
    location /gz/ { gzip on; gzip_comp_level 1; gzip_types text/plain; gzip_min_length 256; }"
  fi
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  $nlog
  sendfile on;
  keepalive_requests 1000000;
  $extra
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { text/plain txt; application/octet-stream bin; }
  ssl_certificate $data/khttp_certificate.pem;
  ssl_certificate_key $data/khttp_private_key.pem;
  # Debian's nginx offers at most TLS 1.2 by default; this server and
  # lighttpd negotiate 1.3, so every server is measured on the same protocol.
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$sport ssl;
    $root_block
  }
}
CONF
  taskset -c "$cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  local pid=$!
  pids+=("$pid")
  s_names+=("$name") s_pids+=("$pid") s_ports+=("$port") s_tls_ports+=("$sport") s_workers+=("$workers")
  if [ "$kind" = memory ]; then s_only+=(/f1k.txt); else s_only+=(all); fi
}

# start_h2o CORES WORKERS LOG(on|off)
start_h2o() {
  local cpus=$1 workers=$2 log=$3
  local dir="$work/h2o" port sport user=""
  port=$(free_port) sport=$(free_port)
  mkdir -p "$dir"
  # h2o will not serve as root; it drops to the user named.
  [ "$(id -u)" = 0 ] && user="user: nobody"
  cat >"$dir/h2o.conf" <<CONF
$user
num-threads: $workers
error-log: $dir/error.log
listen:
  host: 127.0.0.1
  port: $port
listen:
  host: 127.0.0.1
  port: $sport
  ssl:
    certificate-file: $data/khttp_certificate.pem
    key-file: $data/khttp_private_key.pem
    ocsp-update-interval: 0
$([ "$log" = on ] && echo "access-log: $work/logs/h2o.log")
file.mime.addtypes:
  text/plain: .txt
  application/octet-stream: .bin
hosts:
  default:
    paths:
      /:
        file.dir: $docs
      /gz:
        file.dir: $docs/gz
        compress:
          gzip: 1
CONF
  taskset -c "$cpus" h2o -c "$dir/h2o.conf" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  s_names+=(h2o) s_pids+=("$pid") s_ports+=("$port") s_tls_ports+=("$sport") s_workers+=("$workers")
  s_only+=(all)
}

# start_servers CORES WORKERS LOG(on|off)
start_servers() {
  local cpus=$1 workers=$2 log=$3
  s_names=() s_pids=() s_ports=() s_tls_ports=() s_workers=() s_only=()
  rm -rf "$work/logs"/*
  chmod 777 "$work/logs"
  start_ours ours "$BIN" "$work/ours" "$cpus" "$log"
  [ -n "$before_bin" ] && start_ours before "$before_bin" "$work/before" "$cpus" "$log"

  start_nginx nginx "$cpus" "$workers" "$log" files
  start_nginx ngx-ofc "$cpus" "$workers" "$log" cached
  # The loopback's limit: measured where one core serves.
  [ "$workers" = 1 ] && [ "$log" = off ] && start_nginx mem "$cpus" 1 off memory
  start_h2o "$cpus" "$workers" "$log"

  local lport lsport llog=""
  lport=$(free_port) lsport=$(free_port)
  if [ "$log" = on ]; then
    llog="server.modules += (\"mod_accesslog\")
accesslog.filename = \"$work/logs/lighttpd.log\""
  fi
  cat >"$work/lighttpd.conf" <<CONF
server.modules = ("mod_deflate", "mod_openssl")
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = $lport
server.max-worker = $([ "$workers" -gt 1 ] && echo "$workers" || echo 0)
server.max-keep-alive-requests = 1000000
server.errorlog = "$work/lighttpd.log"
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
\$SERVER["socket"] == "127.0.0.1:$lsport" {
  ssl.engine = "enable"
  ssl.pemfile = "$work/lighttpd.pem"
}
\$HTTP["url"] =~ "^/gz/" {
  deflate.mimetypes = ("text/plain")
  deflate.allowed-encodings = ("gzip")
  deflate.compression-level = 1
}
$llog
CONF
  # In a session of its own: with workers, lighttpd ends them by signalling
  # its whole process group, which would otherwise hold this script.
  setsid taskset -c "$cpus" lighttpd -D -f "$work/lighttpd.conf" &
  local lpid=$!
  pids+=("$lpid")
  s_names+=(lighttpd) s_pids+=("$lpid") s_ports+=("$lport") s_tls_ports+=("$lsport") s_workers+=("$workers")
  s_only+=(all)

  local ok=1 i
  for i in "${!s_names[@]}"; do
    if ! wait_up "http://127.0.0.1:${s_ports[$i]}/f1k.txt" "$docs/f1k.txt"; then
      echo "${s_names[$i]} did not come up" >&2
      ok=0
    fi
  done
  if [ $ok = 0 ]; then
    bench_failures=$((bench_failures + 1))
    return 1
  fi
}

peers=(nginx ngx-ofc lighttpd h2o)
# The ratio columns: this server to each peer, to the best peer of the row,
# to the build before it and to the loopback's limit, when they are there.
ratio_columns() {
  local n
  for n in "${peers[@]}"; do echo "$n"; done
  echo best
  [ -n "$before_bin" ] && echo before
  for n in "${s_names[@]}"; do [ "$n" = mem ] && echo mem; done
  return 0
}

# median FORMAT VALUES...: the middle of the numeric values (the mean of the
# two middle ones for an even count), or "?" when none is a number.
median() {
  local format=$1
  shift
  printf '%s\n' "$@" | grep -E '^[0-9]+([.][0-9]+)?$' | sort -g |
    awk -v f="$format" '{ v[NR] = $1 } END {
      if (NR == 0) { print "?"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf f "\n", m }'
}

header() {
  local line="" n
  line=$(printf '%-24s' row)
  for n in "${s_names[@]}"; do line+=$(printf ' %8s' "$n"); done
  line+=" | ours/"
  for n in $(ratio_columns); do line+=$(printf ' %6.6s' "$n"); done
  line+=" | CPU us/req:"
  for n in "${s_names[@]}"; do line+=$(printf ' %6.6s' "$n"); done
  line+=" | client CPU us/req:"
  for n in "${s_names[@]}"; do line+=$(printf ' %6.6s' "$n"); done
  line+=" | syscalls/req:"
  for n in "${s_names[@]}"; do line+=$(printf ' %5.5s' "$n"); done
  line+=" | threads of ours, workers of the peers"
  echo "$line"
}

# row LABEL PATH FILE CONNECTIONS SCHEME(plain|tls) [wrk options]
row() {
  local label=$1 path=$2 file=$3 conns=$4 scheme=$5
  shift 5
  local proto=http
  [ "$scheme" = tls ] && proto=https
  local rates=() us=() cus=() sys=() failed="" i port round
  local -A rate_of=() rate_runs=() us_runs=() cus_runs=() sys_runs=() failed_of=()
  # Each round measures every server once, in turn, so that a slow spell of
  # the machine falls on all of them alike; the row gives each one's median.
  for ((round = 0; round < rounds; round++)); do
    for i in "${!s_names[@]}"; do
      # A server that answers one path only sits out the other rows.
      if [ "${s_only[$i]}" != all ] && { [ "${s_only[$i]}" != "$path" ] || [ "$scheme" != plain ]; }; then
        continue
      fi
      [ -n "${failed_of[$i]:-}" ] && continue
      port=${s_ports[$i]}
      [ "$scheme" = tls ] && port=${s_tls_ports[$i]}
      measure "${s_names[$i]}" "$proto://127.0.0.1:$port$path" "$file" "${s_pids[$i]}" \
        "$client_cores" "$client_threads" "$conns" "$duration" "$@"
      if [ "$m_ok" != 1 ]; then
        failed="$failed [$m_error]"
        failed_of[$i]=1
      else
        rate_runs[$i]+=" $m_rate" us_runs[$i]+=" $m_us" cus_runs[$i]+=" $m_client_us"
        sys_runs[$i]+=" $m_sys"
      fi
    done
  done
  for i in "${!s_names[@]}"; do
    if [ -n "${failed_of[$i]:-}" ]; then
      rates+=(FAILED) us+=(-) cus+=(-) sys+=(-)
    elif [ -z "${rate_runs[$i]:-}" ]; then
      rates+=(-) us+=(-) cus+=(-) sys+=(-)
    else
      rates+=("$(median %.0f ${rate_runs[$i]})") us+=("$(median %.1f ${us_runs[$i]})")
      cus+=("$(median %.1f ${cus_runs[$i]})")
      sys+=("$(median %.1f ${sys_runs[$i]})")
    fi
    rate_of[${s_names[$i]}]=${rates[$i]}
  done
  local best=0 n
  for n in "${peers[@]}"; do
    best=$(awk -v a="${rate_of[$n]:-0}" -v b="$best" 'BEGIN { print (a + 0 > b + 0) ? a + 0 : b }')
  done
  rate_of[best]=$best
  local line
  line=$(printf '%-24s' "$label")
  for i in "${!s_names[@]}"; do line+=$(printf ' %8s' "${rates[$i]}"); done
  line+=" |      "
  for n in $(ratio_columns); do line+=$(printf ' %6s' "$(ratio "${rate_of[ours]}" "${rate_of[$n]:-}")"); done
  line+=" |            "
  for i in "${!s_names[@]}"; do line+=$(printf ' %6s' "${us[$i]}"); done
  line+=" |                   "
  for i in "${!s_names[@]}"; do line+=$(printf ' %6s' "${cus[$i]}"); done
  line+=" |              "
  for i in "${!s_names[@]}"; do line+=$(printf ' %5s' "${sys[$i]}"); done
  line+=" |"
  for i in "${!s_names[@]}"; do
    if [ "${s_workers[$i]}" = threads ]; then
      line+=" ${s_names[$i]}=$(thread_count "${s_pids[$i]}")t"
    else
      line+=" ${s_names[$i]}=${s_workers[$i]}w"
    fi
  done
  echo "$line"
  if [ -n "$failed" ]; then
    echo "  FAILED:$failed"
    bench_failures=$((bench_failures + 1))
  fi
}

# rss_run PID PORT: the resident size of a server under 256 connections for
# rss_seconds, sampled ten times; "flat" when the last sample is within 5 %
# (or 4 MiB) of the one taken after the first tenth of the run, which allows
# for the pools and caches a server fills while warming up.
rss_run() {
  local name=$1 pid=$2 port=$3
  local rss0 samples=() step wrk_pid
  rss0=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
  taskset -c "$client_cores" wrk --timeout 10s -t"$client_threads" -c256 -d"${rss_seconds}s" \
    "http://127.0.0.1:$port/f1k.txt" >"$work/rss_wrk.txt" 2>&1 &
  wrk_pid=$!
  step=$(awk -v s="$rss_seconds" 'BEGIN { printf "%.2f", s / 10 }')
  for _ in $(seq 1 10); do
    sleep "$step"
    samples+=("$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo dead)")
  done
  wait "$wrk_pid"
  local bad requests
  bad=$(awk '/Non-2xx/ { print $NF } /Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' \
    "$work/rss_wrk.txt" | awk '{ s += $1 } END { print s + 0 }')
  requests=$(awk '/requests in/ { print $1 }' "$work/rss_wrk.txt")
  local verdict
  if ! kill -0 "$pid" 2>/dev/null || [ "${samples[-1]}" = dead ]; then
    verdict="FAILED: server died"
  elif [ "$bad" != 0 ] || [ -z "$requests" ]; then
    verdict="FAILED: $bad non-2xx answers or socket errors"
  else
    verdict=$(awk -v a="${samples[0]}" -v b="${samples[-1]}" 'BEGIN {
      d = b - a; if (d <= 4096 || d <= a * 0.05) print "flat"; else printf "GROWING by %d KiB\n", d }')
  fi
  echo "RSS of $name over ${rss_seconds}s at 256 connections (KiB): start $rss0, samples ${samples[*]}; ${requests:-0} requests: $verdict"
  case "$verdict" in
    flat) ;;
    *) bench_failures=$((bench_failures + 1)) ;;
  esac
}

# Blocks: cores, workers, access log.
blocks=("$(first_cpus 1) 1 off" "$(first_cpus 1) 1 on")
if [ "${#server_cpus[@]}" -ge 2 ]; then
  blocks+=("$(first_cpus 2) 2 off")
else
  echo "bench/serving: the two-core block needs two SERVER_CPUS; left out"
fi
if [ "${#server_cpus[@]}" -ge 4 ]; then
  blocks+=("$(first_cpus 4) 4 off")
  [ "$quick" = 1 ] || blocks+=("$(first_cpus 4) 4 on")
else
  echo "bench/serving: the four-core block needs four SERVER_CPUS; left out"
fi
echo "servers pinned per block, wrk on cores $client_cores ($client_threads threads), ${duration}s per measurement after a 1 s warm-up"
[ "$rounds" -gt 1 ] && echo "each row: the median of $rounds rounds, every server measured once in turn per round"
echo "ours: $BIN${before_bin:+; before: $before_bin}"
for cfg in "${blocks[@]}"; do
  set -- $cfg
  cpus=$1 workers=$2 log=$3
  if ! start_servers "$cpus" "$workers" "$log"; then
    echo "servers did not start for cores $cpus, log $log: FAILED"
    stop_all
    continue
  fi
  echo
  echo "== $workers core(s) ($cpus), access log $log"
  header
  if [ "$quick" = 1 ]; then
    if [ "$workers" = 1 ] && [ "$log" = off ]; then
      row "f1k.txt 64c" /f1k.txt "$docs/f1k.txt" 64 plain
      row "f1k.txt 256c" /f1k.txt "$docs/f1k.txt" 256 plain
      row "f64k.txt 64c" /f64k.txt "$docs/f64k.txt" 64 plain
      row "f1m.bin 64c" /f1m.bin "$docs/f1m.bin" 64 plain
      row "f1m.bin 256c" /f1m.bin "$docs/f1m.bin" 256 plain
    elif [ "$workers" = 1 ]; then
      row "f1k.txt 64c" /f1k.txt "$docs/f1k.txt" 64 plain
    else
      row "f1k.txt 256c" /f1k.txt "$docs/f1k.txt" 256 plain
    fi
  else
    for f in f1k.txt f64k.txt f1m.bin; do
      for c in 64 256; do
        row "$f ${c}c" "/$f" "$docs/$f" "$c" plain
      done
    done
  fi
  if [ "$workers" = 1 ] && [ "$log" = off ]; then
    row "deep f1k.txt 64c" "$deep" "$docs$deep" 64 plain
    row "deep f1k.txt 64c browser" "$deep" "$docs$deep" 64 plain "${browser_head[@]}"
    row "https f1k.txt 64c" /f1k.txt "$docs/f1k.txt" 64 tls
    echo "gzip row: ours with $gzip_params, as the peers (our default memory level is 9)"
    row "gzip-1 t64k.txt 64c" /gz/t64k.txt "$docs/gz/t64k.txt" 64 plain -H "Accept-Encoding: gzip"
    # The coding must really be applied by every server.
    for i in "${!s_names[@]}"; do
      [ "${s_only[$i]}" = all ] || continue
      if ! curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' \
        "http://127.0.0.1:${s_ports[$i]}/gz/t64k.txt" | grep -qi '^content-encoding: *gzip'; then
        echo "  FAILED: ${s_names[$i]} does not compress /gz/t64k.txt"
        bench_failures=$((bench_failures + 1))
      fi
    done
    if [ "$rss_seconds" -gt 0 ]; then
      for i in "${!s_names[@]}"; do
        case "${s_names[$i]}" in
          ours | before) rss_run "${s_names[$i]}" "${s_pids[$i]}" "${s_ports[$i]}" ;;
        esac
      done
    fi
  fi
  stop_all
done

echo
if [ "$bench_failures" -gt 0 ]; then
  echo "bench/serving: $bench_failures FAILED measurements" >&2
  exit 1
fi
echo "bench/serving: every measurement answered 200 with the right body"
