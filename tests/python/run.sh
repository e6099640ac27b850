#!/usr/bin/env bash
# Runs test_vardo.py twice in an interpreter copy of its own: with the board
# (a simulator on a free loopback port) and with the board unreachable (a
# loopback port nobody listens on).
#
# Usage: run.sh PYTHON3 VARDO_SO VARDO_SIM MODULE_DIR
set -euo pipefail
python=$1
export VARDO_TEST_SO=$2
sim=$3
export PYTHONPATH=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../install/sanitizer_env.sh
. "$here/../install/sanitizer_env.sh"
sanitizer_host_env "$VARDO_TEST_SO"

work=$(mktemp -d "${TMPDIR:-/tmp}/vardo-python.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$python" -m venv --copies --without-pip "$work/venv"
py=$work/venv/bin/python3

export VARDO_TEST_GPS="12.0M1E005000000N52000000"
"$sim" --port 0 --duration 100 --gps "$VARDO_TEST_GPS" > "$work/sim.log" 2>&1 &
sim_pid=$!
uri=""
for _ in $(seq 100); do
  uri=$(sed -n 's/^vardo-sim: listening on \(ip:127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/sim.log")
  [ -n "$uri" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; exit 1; }
  sleep 0.1
done
[ -n "$uri" ] || { cat "$work/sim.log"; echo "vardo-sim did not report its URI"; exit 1; }

printf '{"board_uri":"%s","is_trans_gps":"1"}' "$uri" > "$work/venv/bin/vardoconfig.json"
env "${host_env[@]}" VARDO_TEST_URI="$uri" VARDO_TEST_BOARD=1 "$py" "$here/test_vardo.py" -v

# A loopback port that was free a moment ago and has no listener.
port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"board_uri":"ip:127.0.0.1:%s"}' "$port" > "$work/venv/bin/vardoconfig.json"
env "${host_env[@]}" VARDO_TEST_URI="ip:127.0.0.1:$port" VARDO_TEST_BOARD=0 "$py" "$here/test_vardo.py" -v
