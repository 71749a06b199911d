#!/usr/bin/env bash
# Runs lumo-demo with `--proxy system` against a SOCKS5 proxy already
# listening on 127.0.0.1, the proxy given only in the user's system proxy
# settings (Windows, under Wine):
#   demo_proxy_system.sh RUNNER PORT [demo args]
# RUNNER PROXY BYPASS [args] runs the demo with the settings' proxy and
# exceptions texts written for the run ("-" for none). Checks that
#   1. with socks=127.0.0.1:PORT the demo connects through that proxy (the
#      library's log line names it);
#   2. with socks= naming a port where nothing listens, the demo fails: the
#      proxy is in the path;
#   3. with that setting and 127.0.0.1 among the exceptions, the demo
#      connects directly.
set -u
run=$1
port=$2
shift 2
extra=("$@")

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

run_demo() {  # LOG PROXY BYPASS
  "$run" "$2" "$3" --messages 300 --log-level 0 "${extra[@]}" --proxy system \
    >"$1" 2>&1
}

if ! run_demo "$dir/through.log" "socks=127.0.0.1:$port" -; then
  echo "lumo-demo with the system's socks=127.0.0.1:$port failed:" >&2
  cat "$dir/through.log" >&2
  exit 1
fi
grep -q "proxy_server scheme:16,host:127.0.0.1,port:$port," \
  "$dir/through.log" && grep -q "(from the system's settings)" \
  "$dir/through.log" || {
  echo "lumo-demo did not connect through the system's proxy:" >&2
  cat "$dir/through.log" >&2
  exit 1
}
grep "messages verified" "$dir/through.log"

# A port that nothing listens on: the one microsocks had before it.
closed=$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport')
if run_demo "$dir/closed.log" "socks=127.0.0.1:$closed" -; then
  echo "lumo-demo succeeded through a proxy that is not there" >&2
  exit 1
fi
echo "an absent proxy fails"

if ! run_demo "$dir/bypass.log" "socks=127.0.0.1:$closed" \
    "localhost;127.0.0.1;<local>"; then
  echo "lumo-demo with 127.0.0.1 in the exceptions did not go direct:" >&2
  cat "$dir/bypass.log" >&2
  exit 1
fi
grep -q "proxy_server scheme:2,host:,port:0," "$dir/bypass.log" &&
  grep -q "direct connection (the system's bypass list)" "$dir/bypass.log" || {
  echo "lumo-demo did not bypass the proxy for the exceptions:" >&2
  cat "$dir/bypass.log" >&2
  exit 1
}
echo "the exceptions bypassed the proxy"
exit 0
