#!/usr/bin/env bash
# Soak run: lumo-demo sends SOAK_MESSAGES messages (default 1,000,000) and
# verifies every reply, while this script samples the demo's resident memory
# and open descriptors at every tenth of the run. After the warm-up (the first
# tenth) every sample must stay within SOAK_TOLERANCE percent (default 5) of
# the first one, the demo must exit cleanly and report every message
# verified.
#
# Rows: a direct connection; with SOAK_PROXIES=1 also through a SOCKS5 proxy
# (microsocks), an HTTP proxy (tinyproxy) and squid, each started here on a
# free loopback port and stopped afterwards.
#
#   cmake/soak.sh path/to/lumo-demo
#   SOAK_MESSAGES=20000 SOAK_PROXIES=1 cmake/soak.sh build/demo/examples/lumo-demo
set -euo pipefail

demo=${1:?usage: soak.sh path/to/lumo-demo}
messages=${SOAK_MESSAGES:-1000000}
tolerance=${SOAK_TOLERANCE:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-soak.XXXXXX")
proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "soak: the proxy on port $1 did not start" >&2
  return 1
}

# start_proxy <kind>: starts the proxy in the background; sets proxy_pid and
# port.
start_proxy() {
  local scheme=$1
  port=$(free_port)
  case $scheme in
    socks5)
      microsocks -i 127.0.0.1 -p "$port" >"$work/proxy.log" 2>&1 &
      proxy_pid=$!
      ;;
    tinyproxy)
      cat >"$work/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 100
Allow 127.0.0.1
LogLevel Error
EOF
      tinyproxy -d -c "$work/tinyproxy.conf" >"$work/proxy.log" 2>&1 &
      proxy_pid=$!
      ;;
    squid)
      mkdir -p "$work/squid"
      cat >"$work/squid.conf" <<EOF
http_port 127.0.0.1:$port
acl localhost src 127.0.0.1/32
acl SSL_ports port 1-65535
acl CONNECT method CONNECT
http_access allow localhost
http_access deny all
cache deny all
cache_dir null /tmp
pid_filename $work/squid/squid.pid
access_log none
cache_log $work/squid/cache.log
cache_store_log none
coredump_dir $work/squid
shutdown_lifetime 0 seconds
EOF
      squid -N -f "$work/squid.conf" >"$work/proxy.log" 2>&1 &
      proxy_pid=$!
      ;;
  esac
  wait_port "$port"
}

stop_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}

# sample <pid>: "<rss kB> <open descriptors>"; nothing when the demo is
# already on its way out. A short run can end between its progress line and
# the sample: an exiting process closes its descriptors (the count reads 0)
# before its status goes, so the descriptors are counted first and the
# sample is kept only if the process is still running after that.
sample() {
  local rss fds state
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  case "$state" in R | S | D) ;; *) return 1 ;; esac
  [ -n "$rss" ] && [ "$fds" -gt 0 ] && echo "$rss $fds"
}

failures=0
results=()

# soak_row <name> [demo options...]
soak_row() {
  local name=$1
  shift
  local out="$work/$name.out" err="$work/$name.err"
  local samples=() seen=0 line count rc
  "$demo" --messages "$messages" "$@" >"$out" 2>"$err" &
  local pid=$!
  # One sample per progress line ("progress: N/M messages (P%)"), taken as
  # soon as the line appears.
  while kill -0 "$pid" 2>/dev/null; do
    count=$(grep -c '^progress:' "$out" || true)
    while [ "$seen" -lt "$count" ]; do
      seen=$((seen + 1))
      line=$(sample "$pid") && samples+=("$seen $line")
    done
    sleep 0.05
  done
  rc=0
  wait "$pid" || rc=$?

  local verdict=ok why=""
  if [ "$rc" -ne 0 ]; then
    verdict=FAILED why="exit $rc: $(tail -3 "$err" | tr '\n' ' ')"
  elif ! grep -q "^lumo-demo: $messages messages verified" "$out"; then
    verdict=FAILED why="no verified summary"
  elif grep -qE '\[(ERROR|WARN)\]' "$err"; then
    verdict=FAILED why="the library logged: $(grep -m1 -E '\[(ERROR|WARN)\]' "$err")"
  elif [ "${#samples[@]}" -lt 3 ]; then
    verdict=FAILED why="only ${#samples[@]} samples"
  fi

  # The first sample (after the first tenth) is the reference.
  local ref_rss ref_fds max_rss=0 min_rss=0 max_fds=0 min_fds=0 s rss fds
  if [ "${#samples[@]}" -gt 0 ]; then
    read -r _ ref_rss ref_fds <<<"${samples[0]}"
    min_rss=$ref_rss max_rss=$ref_rss min_fds=$ref_fds max_fds=$ref_fds
    for s in "${samples[@]}"; do
      read -r _ rss fds <<<"$s"
      ((rss > max_rss)) && max_rss=$rss
      ((rss < min_rss)) && min_rss=$rss
      ((fds > max_fds)) && max_fds=$fds
      ((fds < min_fds)) && min_fds=$fds
    done
    if [ "$verdict" = ok ]; then
      if ((max_rss * 100 > ref_rss * (100 + tolerance) ||
           min_rss * 100 < ref_rss * (100 - tolerance))); then
        verdict=FAILED why="resident memory ${min_rss}..${max_rss} kB is not within ${tolerance}% of ${ref_rss} kB"
      elif ((max_fds * 100 > ref_fds * (100 + tolerance) ||
             min_fds * 100 < ref_fds * (100 - tolerance))); then
        verdict=FAILED why="open descriptors ${min_fds}..${max_fds} are not within ${tolerance}% of ${ref_fds}"
      fi
    fi
  fi

  local n=${#samples[@]} mid=$(( ${#samples[@]} / 2 ))
  local first="${samples[0]:-- - -}" middle="${samples[$mid]:-- - -}" last="${samples[$((n > 0 ? n - 1 : 0))]:-- - -}"
  local summary
  summary=$(grep -m1 "messages verified" "$out" | sed 's/^lumo-demo: //' || true)
  echo "== soak $name: $verdict"
  echo "   samples (tenth rss_kB fds): start [$first] middle [$middle] end [$last]"
  echo "   rss ${min_rss}..${max_rss} kB, fds ${min_fds}..${max_fds}"
  [ -n "$summary" ] && echo "   $summary"
  [ -n "$why" ] && echo "   $why"
  results+=("$name: $verdict")
  [ "$verdict" = ok ] || failures=$((failures + 1))
}

soak_row direct

if [ "${SOAK_PROXIES:-0}" = 1 ]; then
  start_proxy socks5
  soak_row socks5 --proxy "socks5://127.0.0.1:$port"
  stop_proxy
  start_proxy tinyproxy
  soak_row http-tinyproxy --proxy "http://127.0.0.1:$port"
  stop_proxy
  start_proxy squid
  soak_row http-squid --proxy "http://127.0.0.1:$port"
  stop_proxy
fi

echo "soak: ${results[*]}"
exit $((failures > 0))
