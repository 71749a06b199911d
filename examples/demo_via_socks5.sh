#!/usr/bin/env bash
# Runs lumo-demo through a real microsocks started on a free loopback port:
#   demo_via_socks5.sh LUMO_DEMO noauth   microsocks without authentication
#   demo_via_socks5.sh LUMO_DEMO auth     microsocks with a user name and
#                                         password; a wrong password must fail
#   demo_via_socks5.sh LUMO_DEMO env      the same microsocks, given to the
#                                         demo only through all_proxy (see
#                                         demo_proxy_env.sh)
# Further arguments go to lumo-demo (for example --tls).
# Every library log line (threshold 0) is captured and must not contain the
# credentials. Exits 77 (skipped) when microsocks is missing, except under CI
# (CI=true), where that is a failure.
set -u
demo=$1
mode=$2
shift 2
extra=("$@")

microsocks=$(command -v microsocks || true)
if [ -z "$microsocks" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "microsocks is not installed (Debian package microsocks)" >&2
    exit 1
  fi
  echo "microsocks is not installed: skipped"
  exit 77
fi

dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

user="demo$RANDOM$RANDOM"
pass="pw$RANDOM$RANDOM$RANDOM"
auth_args=()
# In a URL this password has to be percent-encoded.
[ "$mode" = "env" ] && pass="p@ss:$RANDOM%$RANDOM"
[ "$mode" != "noauth" ] && auth_args=(-u "$user" -P "$pass")

# The port may be taken between the pick and microsocks' bind: try again.
port=""
for attempt in 1 2 3 4 5; do
  candidate=$(free_port)
  "$microsocks" -i 127.0.0.1 -p "$candidate" "${auth_args[@]}" \
    >"$dir/microsocks.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      port=$candidate
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  [ -n "$port" ] && break
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
done
if [ -z "$port" ]; then
  echo "microsocks did not start:" >&2
  cat "$dir/microsocks.log" >&2
  exit 1
fi

if [ "$mode" = "env" ]; then
  bash "$(dirname "$0")/demo_proxy_env.sh" "$demo" all_proxy socks5h \
    "$user" "$pass" "$port" "${extra[@]}"
  exit $?
fi

run_demo() {  # URL LOG
  "$demo" --messages 300 --log-level 0 "${extra[@]}" --proxy "$1" >"$2" 2>&1
}

check_no_credentials() {  # LOG
  if grep -q -e "$user" -e "$pass" "$1"; then
    echo "credentials appear in the output of lumo-demo:" >&2
    cat "$1" >&2
    exit 1
  fi
}

if [ "$mode" = "auth" ]; then
  url="socks5://$user:$pass@127.0.0.1:$port"
else
  url="socks5://127.0.0.1:$port"
fi
if ! run_demo "$url" "$dir/demo.log"; then
  echo "lumo-demo through $mode microsocks failed:" >&2
  cat "$dir/demo.log" >&2
  exit 1
fi
grep "messages verified" "$dir/demo.log"
# The library's lines were captured (and only lengths of the credentials).
grep -q "proxy_server scheme:16,host:127.0.0.1,port:$port" "$dir/demo.log" || {
  echo "the library's log lines are missing from the output" >&2
  exit 1
}
check_no_credentials "$dir/demo.log"

if [ "$mode" = "auth" ]; then
  # The proxy is really in the path: it turns a wrong password away.
  if run_demo "socks5://$user:wrong$pass@127.0.0.1:$port" "$dir/wrong.log"; then
    echo "lumo-demo succeeded with a wrong password" >&2
    exit 1
  fi
  grep -q "ERR_SOCKS_CONNECTION_FAILED" "$dir/wrong.log" || {
    echo "a wrong password did not fail with ERR_SOCKS_CONNECTION_FAILED:" >&2
    cat "$dir/wrong.log" >&2
    exit 1
  }
  # ...and says which party refused, told apart from an unreachable proxy.
  grep -q "proxy failure reason: authentication refused" "$dir/wrong.log" || {
    echo "a wrong password was not reported as refused authentication:" >&2
    cat "$dir/wrong.log" >&2
    exit 1
  }
  check_no_credentials "$dir/wrong.log"
  echo "wrong password refused"
fi
exit 0
