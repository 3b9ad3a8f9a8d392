#!/usr/bin/env bash
# scripts/demo end to end with the built programs in BIN_DIR: once with
# --keep, which must leave its namespaces and clients running until --down
# removes them, and once interrupted by SIGINT while its clients run. After
# each, nothing of the demo may remain: no namespace, no interface named
# after it, no process started from its folder, no state folder. Every run
# has a name of its own, so other tests' namespaces are never looked at.
#
#   demo_netns_test.sh BIN_DIR        (exit 77: skipped)
set -uo pipefail
bin="${1:?usage: demo_netns_test.sh BIN_DIR}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
demo="$root/scripts/demo"

skip() {
  echo "Skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "the demo needs root"
for program in ip nft ping iperf3 python3 ss jq curl; do
  command -v "$program" >/dev/null || skip "the demo needs $program"
done
[ -c /dev/net/tun ] || skip "the demo needs /dev/net/tun"

failures=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

work="$(mktemp -d)"
names=()
# Whatever happens to the test, the demos' things go.
trap 'for n in "${names[@]}"; do MORVANE_DEMO_NAME="$n" bash "$demo" --down >/dev/null 2>&1; done; rm -rf "$work"' EXIT

namespaces_of() { ls /run/netns 2>/dev/null | grep "^$1-" || true; }
# Processes with a file of the demo's state folder open (every process the
# demo starts writes its output there), deleted or not.
processes_of() {
  find /proc/[0-9]*/fd -maxdepth 1 -lname "/run/morvane-demo/$1/*" 2>/dev/null | cut -d/ -f3 | sort -u
}

# Nothing of demo $1 remains ($2 says when).
check_nothing_left() {
  local gone="$1" when="$2"
  check "$when: no namespace of $gone left (found: $(namespaces_of "$gone" | tr '\n' ' '))" '[ -z "$(namespaces_of "$gone")" ]'
  check "$when: no process of $gone left (found: $(processes_of "$gone" | tr '\n' ' '))" '[ -z "$(processes_of "$gone")" ]'
  check "$when: no interface named after $gone here" '! ip -o link show | grep -q "$gone"'
  check "$when: no state folder of $gone left" '[ ! -e "/run/morvane-demo/$gone" ]'
}

# 1. The whole demo with --keep, then --down.
name="mvdt$$"
names+=("$name")
MORVANE_DEMO_NAME="$name" MORVANE_DEMO_BIN="$bin" MORVANE_DEMO_IPERF_SECONDS=1 \
  timeout 240 bash "$demo" --keep >"$work/keep.out" 2>&1
code=$?
cat "$work/keep.out"
check "the demo passed (exit $code)" '[ "$code" = 0 ]'
for want in 'path "Relay"' 'path "Quic"' 'through the tunnel \(Quic\): [0-9]+ Mbit/s; bare underlay through NAT A: [0-9]+ Mbit/s' \
  'HTTP 200, [0-9]+ bytes in [0-9]+ ms: Hello from host C' '^Summary' 'scripts/demo --down removes it'; do
  check "the demo printed /$want/" 'grep -Eq "$want" "$work/keep.out"'
done
check "--keep left the namespaces" '[ -n "$(namespaces_of "$name")" ]'
check "--keep left both clients running" '[ "$(processes_of "$name" | wc -l)" -ge 2 ]'
check "--keep left the status files" '[ -s "/run/morvane-demo/$name/a/data/runtime-status.json" ] && [ -s "/run/morvane-demo/$name/b/data/runtime-status.json" ]'
check "the relay ping got replies" 'grep -Eq "path \"Relay\".*: [1-9][0-9]*/5 replies" "$work/keep.out"'
check "the secret is not printed" '! grep -qF "$(cat "/run/morvane-demo/$name/secret" 2>/dev/null || echo none)" "$work/keep.out"'
MORVANE_DEMO_NAME="$name" bash "$demo" --down >"$work/down.out" 2>&1
code=$?
check "--down succeeded (exit $code)" '[ "$code" = 0 ]'
check_nothing_left "$name" "after --down"

# 2. Interrupted while its clients run, as Ctrl+C does it: SIGINT to the
# demo's whole process group (a session of its own here). A background
# command of a script starts with SIGINT ignored; env gives the demo the
# default back, as a terminal's Ctrl+C finds it.
name="mvdi$$"
names+=("$name")
MORVANE_DEMO_NAME="$name" MORVANE_DEMO_BIN="$bin" MORVANE_DEMO_IPERF_SECONDS=1 \
  setsid env --default-signal=INT bash "$demo" >"$work/interrupted.out" 2>&1 &
demo_pid=$!
for _ in $(seq 600); do
  grep -q "ping over the relay" "$work/interrupted.out" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
check "the interrupted demo reached its clients" 'grep -q "ping over the relay" "$work/interrupted.out"'
check "client processes ran before the interrupt" '[ -n "$(processes_of "$name")" ]'
kill -INT -- "-$demo_pid"
wait "$demo_pid"
code=$?
cat "$work/interrupted.out"
check "the interrupted demo exits 130 (exit $code)" '[ "$code" = 130 ]'
check "the interrupted demo says it cleaned up" 'grep -q "interrupted; removed everything" "$work/interrupted.out"'
check_nothing_left "$name" "after the interrupt"

# 3. A failing step: a client that exits at once stops the demo with the
# step's name and the client's last lines, and the demo still removes all.
name="mvdf$$"
names+=("$name")
mkdir "$work/bin"
cp "$bin/netsh" "$bin/morvane-test-coordinator" "$work/bin/"
printf '#!/bin/sh\necho "stub client: cannot start"\nexit 1\n' >"$work/bin/MorvaneClient"
chmod +x "$work/bin/MorvaneClient"
MORVANE_DEMO_NAME="$name" MORVANE_DEMO_BIN="$work/bin" bash "$demo" >"$work/failed.out" 2>&1
code=$?
cat "$work/failed.out"
check "the failing demo exits 1 (exit $code)" '[ "$code" = 1 ]'
check "it names the step that failed" 'grep -q "step 3 (two clients.*failed: client a exited" "$work/failed.out"'
check "it shows the client's last lines" 'grep -q "stub client: cannot start" "$work/failed.out"'
check_nothing_left "$name" "after the failure"

# 4. A second demo of the same name is refused while one is set up; a bad
# option is a usage error.
mkdir -p "/run/morvane-demo/$name"
MORVANE_DEMO_NAME="$name" MORVANE_DEMO_BIN="$bin" bash "$demo" >"$work/refused.out" 2>&1
code=$?
check "a demo set up already is refused (exit $code)" '[ "$code" = 1 ] && grep -q "refusing to start: a demo named" "$work/refused.out"'
check "the refused demo touched nothing" '[ -z "$(namespaces_of "$name")" ] && [ -d "/run/morvane-demo/$name" ]'
rmdir "/run/morvane-demo/$name"
rmdir /run/morvane-demo 2>/dev/null
bash "$demo" --bogus >/dev/null 2>&1
code=$?
check "an unknown option is a usage error (exit $code)" '[ "$code" = 2 ]'

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
