# Shell helpers for the proxy tests: hold a tunnel open with one of the holder programs, and
# count checks. Sourced by bash scripts that run inside tests/fixture/with-peer.

HOLD_PID=
HOLD_DIR=
CHECKS=0
FAILED=0

# check WHAT EXPECTED ACTUAL
check() {
  CHECKS=$((CHECKS + 1))
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected '$2', got '$3'"
    FAILED=$((FAILED + 1))
  fi
}

# hold_start COMMAND...: runs the holder with its standard input on a pipe of ours and waits
# (at most 30 s) until it says "started".
hold_start() {
  HOLD_DIR=$(mktemp -d)
  mkfifo "$HOLD_DIR/in"
  "$@" < "$HOLD_DIR/in" > "$HOLD_DIR/out" 2>&1 &
  HOLD_PID=$!
  exec 9> "$HOLD_DIR/in"
  local i
  for i in $(seq 1 300); do
    grep -q '^started$' "$HOLD_DIR/out" && return 0
    grep -q '^start failed' "$HOLD_DIR/out" && break
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$HOLD_DIR/out" >&2
  return 1
}

# hold_handshake: the holder's answer to "handshake" (the C holder only), waited for at most
# 10 s.
hold_handshake() {
  local before i
  before=$(grep -c '^handshake=' "$HOLD_DIR/out")
  echo handshake >&9
  for i in $(seq 1 100); do
    if [ "$(grep -c '^handshake=' "$HOLD_DIR/out")" -gt "$before" ]; then
      grep '^handshake=' "$HOLD_DIR/out" | tail -1 | cut -d= -f2
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# hold_stop: ends the holder's input, so that it stops the tunnel, and waits (at most 20 s)
# for it; true when it said "stopped".
hold_stop() {
  [ -n "$HOLD_PID" ] || return 0
  exec 9>&-
  local i
  for i in $(seq 1 200); do
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$HOLD_PID" 2>/dev/null && kill "$HOLD_PID"
  wait "$HOLD_PID" 2>/dev/null
  HOLD_PID=
  local said=1
  grep -q '^stopped$' "$HOLD_DIR/out" && said=0
  rm -rf "$HOLD_DIR"
  return $said
}

# The holder's pid is ours to end on every way out.
trap 'hold_stop' EXIT
