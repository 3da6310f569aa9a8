#!/usr/bin/env bash
# The staged program with the demo backend in a real window under its own Xvfb:
#   1. the main window reaches the demo page, and the runtime serves it over HTTP;
#   2. closing the main window kills the runtime and the program exits with status 0;
#   3. a program killed with SIGKILL leaves no runtime behind.
# Usage: gui_test.sh STAGE_DIR REQUEST_CLOSE
set -euo pipefail

stage=$1
request_close=$2
[[ -x $stage/tsy-desktop && -x $stage/tsy-runtime ]] || { echo "FAILED: no staged program in $stage" >&2; exit 1; }
# Outside: a private folder tree, display and session bus; the checks run inside.
if [[ -z ${TSY_GUI_TEST_WORK:-} ]]; then
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
  work=$(mktemp -d)
  mkdir -p "$work/home"
  status=0
  HOME=$work/home XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config \
    XDG_CACHE_HOME=$work/cache GTK_USE_PORTAL=0 NO_AT_BRIDGE=1 TSY_GUI_TEST_WORK=$work \
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@" || status=$?
  # Helpers the session bus started may still hold a mount below the folder for a moment.
  for _ in $(seq 1 50); do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
  exit "$status"
fi

work=$TSY_GUI_TEST_WORK
desktop=
trap 'if [[ -n $desktop ]]; then kill -9 "$desktop" 2>/dev/null || true; fi' EXIT

tsy_home=$XDG_DATA_HOME/com.mallowfen.tsy-desktop/tsy-home
log=$XDG_STATE_HOME/com.mallowfen.tsy-desktop/logs/tsy-desktop.jsonl

fail() {
  echo "FAILED: $*" >&2
  [[ -f $log ]] && cat "$log" >&2
  exit 1
}

# Waits (generously) until the command succeeds.
wait_until() {
  for _ in $(seq 1 1200); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

count_records() {
  if [[ -f $log ]]; then grep -c "$1" "$log" || true; else echo 0; fi
}

# The runtime of this test: the process whose environment carries our data home.
runtime_pid() {
  # Some processes' environments cannot be read; grep then reports an error besides its finds.
  { grep -lsxzF "TSY_HOME=$tsy_home" /proc/[0-9]*/environ || true; } | head -1 | cut -d/ -f3
}

# Gone, or a zombie nobody reaped yet.
is_gone() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

start_and_wait_for_page() {
  local navigations_before
  navigations_before=$(count_records '"what":"navigate"')
  "$stage/tsy-desktop" 2>"$work/stderr" &
  desktop=$!
  navigated() { [[ $(count_records '"what":"navigate"') -gt $navigations_before ]]; }
  wait_until navigated || fail "no navigation"
  local navigate
  navigate=$(grep '"what":"navigate"' "$log" | tail -1)
  [[ $navigate == *' ok=true"'* ]] || fail "navigation refused: $navigate"
  address=$(grep '"what":"ready"' "$log" | tail -1 | sed -E 's/.*"result":"([^"]*)".*/\1/')
  runtime=$(runtime_pid)
  [[ -n $runtime ]] || fail "no runtime process found"
}

# 1. The page.
start_and_wait_for_page
page=$(node -e 'fetch(process.argv[1]).then(async (r) => { if (!r.ok) process.exit(1); process.stdout.write(await r.text()); }, () => process.exit(1))' "$address") ||
  fail "the runtime does not answer at $address"
[[ $page == *"<title>Tessaly</title>"* ]] || fail "not the demo page: $page"
[[ $page == *'<strong id="profile">desktop</strong>'* ]] || fail "wrong profile: $page"
[[ $page == *"<li>cordis.patch.yml</li>"* ]] || fail "the profile was not seeded: $page"
grep -q '"what":"seed-profile"' "$log" || fail "no seeding record"

# 2. Closing the main window.
wait_until "$request_close" "$desktop" >/dev/null || fail "no main window to close"
status=0
wait "$desktop" || status=$?
desktop=
[[ $status -eq 0 ]] || fail "exit status $status after closing the window"
grep -q '"result":"killed: true","what":"shutdown"' "$log" || fail "no kill record"
wait_until is_gone "$runtime" || fail "runtime $runtime outlived the closed window"

# 3. SIGKILL of the program.
start_and_wait_for_page
kill -9 "$desktop"
wait "$desktop" 2>/dev/null || true
desktop=
wait_until is_gone "$runtime" || fail "runtime $runtime outlived the killed program"

echo "the demo backend ran in the window, closed and killed cleanly"
