#!/usr/bin/env bash
# Runs lumo-demo with `--proxy env` against a proxy already listening on
# 127.0.0.1, the proxy given only by one environment variable:
#   demo_proxy_env.sh LUMO_DEMO VARIABLE SCHEME USER PASS PORT [demo args]
# VARIABLE (https_proxy, all_proxy, ...) is set to
# SCHEME://USER:PASS@127.0.0.1:PORT, with "@", ":" and "%" in the user name
# and password percent-encoded; every other proxy variable is removed.
# Checks that
#   1. the demo connects through that proxy (the library's log line names
#      it) and no output holds the password;
#   2. the same setting with a wrong password fails: the proxy is in the
#      path;
#   3. with no_proxy naming 127.0.0.1, that wrong setting is bypassed and
#      the demo connects directly.
set -u
demo=$1
variable=$2
scheme=$3
user=$4
pass=$5
port=$6
shift 6
extra=("$@")

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

encode() {  # TEXT: percent-encodes "%", "@" and ":"
  local s=${1//%/%25}
  s=${s//@/%40}
  printf '%s' "${s//:/%3A}"
}

case "$scheme" in
  socks5|socks5h) scheme_number=16 ;;
  http) scheme_number=4 ;;
  *) echo "unknown scheme $scheme" >&2; exit 2 ;;
esac

run_demo() {  # LOG NAME=VALUE...
  local log=$1
  shift
  env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    -u no_proxy -u NO_PROXY "$@" \
    "$demo" --messages 300 --log-level 0 "${extra[@]}" --proxy env \
    >"$log" 2>&1
}

check_no_password() {  # LOG
  if grep -q -F -e "$pass" -e "$(encode "$pass")" "$1"; then
    echo "the password appears in the output of lumo-demo:" >&2
    cat "$1" >&2
    exit 1
  fi
}

url="$scheme://$(encode "$user"):$(encode "$pass")@127.0.0.1:$port"
wrong="$scheme://$(encode "$user"):$(encode "wrong$pass")@127.0.0.1:$port"

if ! run_demo "$dir/through.log" "$variable=$url"; then
  echo "lumo-demo with $variable=$scheme://... failed:" >&2
  cat "$dir/through.log" >&2
  exit 1
fi
grep -q "proxy_server scheme:$scheme_number,host:127.0.0.1,port:$port," \
  "$dir/through.log" && grep -q "(from the environment)" "$dir/through.log" || {
  echo "lumo-demo did not connect through the proxy of $variable:" >&2
  cat "$dir/through.log" >&2
  exit 1
}
grep "messages verified" "$dir/through.log"
check_no_password "$dir/through.log"

if run_demo "$dir/wrong.log" "$variable=$wrong"; then
  echo "lumo-demo succeeded with a wrong password in $variable" >&2
  exit 1
fi
check_no_password "$dir/wrong.log"
echo "wrong password refused"

if ! run_demo "$dir/bypass.log" "$variable=$wrong" \
    "no_proxy=localhost,127.0.0.1"; then
  echo "lumo-demo with no_proxy=127.0.0.1 did not go direct:" >&2
  cat "$dir/bypass.log" >&2
  exit 1
fi
grep -q "proxy_server scheme:2,host:,port:0," "$dir/bypass.log" &&
  grep -q "direct connection (the environment's no_proxy)" "$dir/bypass.log" || {
  echo "lumo-demo did not bypass the proxy for no_proxy:" >&2
  cat "$dir/bypass.log" >&2
  exit 1
}
echo "no_proxy bypassed the proxy"
exit 0
