#!/usr/bin/env bash
# Runs a command (a Windows test program under Wine) with the Linux peers of
# the network tests on 127.0.0.1, and passes their ports in the environment:
#
#   with_peers.sh PROXY_RUN CMD...
#
#   LUMO_PEER_SOCKS5            microsocks without authentication
#   LUMO_PEER_SOCKS5_AUTH       microsocks with LUMO_PEER_USER/_PASSWORD
#   LUMO_PEER_DANTE             danted, the same pair checked by PAM (root)
#   LUMO_PEER_TINYPROXY         tinyproxy with Basic authentication, same pair
#   LUMO_PEER_SQUID_NTLM        squid with NTLM (domain 127.0.0.1), same pair
#   LUMO_PEER_TLS_GOOD          openssl s_server -www, a chain to LUMO_PEER_TLS_CA
#   LUMO_PEER_TLS_WRONG_NAME    the same CA, a certificate for another name
#   LUMO_PEER_TLS_UNKNOWN_CA    a certificate for 127.0.0.1 from another CA
#   LUMO_PEER_TLS_CA            the trusted CA certificate, PEM text
#
# PROXY_RUN is lumo_http_proxy_run of the native build: it starts tinyproxy
# and squid with the NTLM helper, and runs this script again inside (the
# stage argument says how far it got). Exits with the command's status; a
# peer that cannot be started fails.
set -euo pipefail
run=$1
shift
stage=start
if [ "${1:-}" = "--stage" ]; then stage=$2; shift 2; fi

export LUMO_PEER_USER=${LUMO_PEER_USER:-lumo-user}
# Letters and digits only: it also goes into danted's password file.
export LUMO_PEER_PASSWORD=${LUMO_PEER_PASSWORD:-s3cretPa55w0rd}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

case $stage in
  start)
    exec "$run" squid-ntlm "127.0.0.1:$LUMO_PEER_USER:$LUMO_PEER_PASSWORD" -- \
      /bin/bash "$self" "$run" --stage squid "{port}" "$@" ;;
  squid)
    export LUMO_PEER_SQUID_NTLM=$1
    shift
    exec "$run" tinyproxy "$LUMO_PEER_USER" "$LUMO_PEER_PASSWORD" -- \
      /bin/bash "$self" "$run" --stage tinyproxy "{port}" "$@" ;;
  tinyproxy)
    export LUMO_PEER_TINYPROXY=$1
    shift ;;
esac

dir=$(mktemp -d)
pids=()
pam_service=/etc/pam.d/lumo-windows-peers-$$
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$pam_service"
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# Starts CMD with {port} replaced by a free port, waits until the port
# answers and exports it as VAR; tries again when the port was taken
# meanwhile.
start_peer() {  # VAR NAME CMD...
  local var=$1 name=$2 port pid
  shift 2
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "${@//\{port\}/$port}" >"$dir/$name.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 250); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        pids+=("$pid")
        export "$var=$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start:" >&2
  cat "$dir/$name.log" >&2
  return 1
}

# Certificates: a trusted CA, one for 127.0.0.1 and one for another name
# from it, and one for 127.0.0.1 from a CA nobody trusts.
cert() {  # NAME SUBJECT_ALT_NAME ISSUER(or -)
  local name=$1 san=$2 issuer=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" \
    2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:%s\n' "$san" \
    "$([ "$issuer" = - ] && echo TRUE || echo FALSE)" >"$dir/$name.ext"
  if [ "$issuer" = - ]; then
    openssl x509 -req -in "$dir/$name.csr" -signkey "$dir/$name.key" \
      -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$issuer.pem" \
      -CAkey "$dir/$issuer.key" -CAcreateserial -days 2 \
      -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  fi
}
cert ca DNS:lumo-test-ca -
cert other-ca DNS:lumo-other-ca -
cert good IP:127.0.0.1 ca
cert wrong-name DNS:other.example ca
cert unknown-ca IP:127.0.0.1 other-ca

s_server() {  # CERT
  echo openssl s_server -accept "127.0.0.1:{port}" -cert "$dir/$1.pem" \
    -key "$dir/$1.key" -www -quiet
}

microsocks=$(command -v microsocks)
start_peer LUMO_PEER_SOCKS5 socks5 "$microsocks" -i 127.0.0.1 -p "{port}"
start_peer LUMO_PEER_SOCKS5_AUTH socks5-auth "$microsocks" -i 127.0.0.1 \
  -p "{port}" -u "$LUMO_PEER_USER" -P "$LUMO_PEER_PASSWORD"
# danted asks for a user name and password, which PAM (pam_pwdfile) checks
# against a password file of this run; its PAM service file has to go to
# /etc/pam.d.
printf '%s:%s\n' "$LUMO_PEER_USER" \
  "$(printf '%s' "$LUMO_PEER_PASSWORD" | openssl passwd -6 -stdin)" \
  >"$dir/dante.passwd"
printf 'auth required pam_pwdfile.so nodelay pwdfile=%s\naccount required pam_permit.so\n' \
  "$dir/dante.passwd" >"$pam_service"
cat >"$dir/danted.template" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = @PORT@
external: 127.0.0.1
clientmethod: none
socksmethod: pam.username
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  socksmethod: pam.username
  pam.servicename: $(basename "$pam_service")
}
CONF
start_peer LUMO_PEER_DANTE dante /bin/bash -c \
  'sed "s/@PORT@/$1/" "$2" >"$3" && exec "$4" -f "$3" -p "$5" -N 1' _ \
  "{port}" "$dir/danted.template" "$dir/danted.conf" "$(command -v danted)" \
  "$dir/danted.pid"
start_peer LUMO_PEER_TLS_GOOD tls-good $(s_server good)
start_peer LUMO_PEER_TLS_WRONG_NAME tls-wrong-name $(s_server wrong-name)
start_peer LUMO_PEER_TLS_UNKNOWN_CA tls-unknown-ca $(s_server unknown-ca)
export LUMO_PEER_TLS_CA=$(cat "$dir/ca.pem")

set +e
"$@"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  for log in "$dir"/*.log; do echo "== $log"; tail -20 "$log"; done >&2
fi
exit "$status"
