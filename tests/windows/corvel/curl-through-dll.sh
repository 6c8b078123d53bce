#!/usr/bin/env bash
# Run under tests/fixture/with-peer: a Windows program holds a corvel.dll tunnel open, and
# Linux's curl goes through its HTTP CONNECT port (routed and direct) and its forward.
# Usage: curl-through-dll.sh WINE_RUN PROGRAM
set -uo pipefail
wine_run=$1 program=$2
work=$(mktemp -d)
ready=$work/ready done_file=$work/done
"$wine_run" "$program" "$ready" "$done_file" &
pid=$!
finish() {
  touch "$done_file"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
  wait "$pid"; local rc=$?
  rm -rf "$work"
  return $rc
}

for _ in $(seq 1 600); do
  [ -f "$ready" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$ready" ]; then
  echo "FAIL the Windows program did not report its ports"
  finish
  exit 1
fi
. "$ready"

failures=0
# what | expected answer | curl arguments
cases=(
  "routed through the HTTP CONNECT port|$CORVEL_TUNNEL_ADDR|-p -x http://127.0.0.1:$HTTP_PORT http://$CORVEL_PEER_INNER:$CORVEL_HTTP_PORT/whoami"
  "direct through the HTTP CONNECT port|127.0.0.1|-p -x http://127.0.0.1:$HTTP_PORT http://127.0.0.1:$CORVEL_HTTP_PORT/whoami"
  "through the forward|$CORVEL_TUNNEL_ADDR|http://127.0.0.1:$FWD_PORT/whoami"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what want args <<<"$row"
  # shellcheck disable=SC2086
  got=$(/usr/bin/curl -sS --max-time 30 $args 2>&1)
  if [ "$got" = "$want" ]; then
    echo "ok   $what: $got"
  else
    echo "FAIL $what: want '$want', got '$got'"
    failures=$((failures + 1))
  fi
done

finish || { echo "FAIL the Windows program exited with an error"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "all checks passed"
[ "$failures" -eq 0 ]
