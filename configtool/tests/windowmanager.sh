#!/usr/bin/env bash
# VundKfg's main window under a real window manager (openbox on Xvfb), as an administrator
# sees it: the manager offers to move, minimize and close it, never to resize or maximize it,
# and a request to maximize it leaves it as it was.
#
# Openbox keeps a button of its title layout ("NLIMC") in its place when the window lacks
# that function but a shown button stands between it and the title: the maximize button is
# drawn there in its disabled state (Debian's default theme draws that state like the
# enabled one). That is the manager's drawing, not the window's hints; what this test checks
# is that the manager has understood the hints.
#
#   windowmanager.sh VUNDKFG VUND_SAMPLE SCREENSHOT_DIR
set -euo pipefail

vundkfg=$1
sample=$2
screenshots=$3
missing=()
for tool in Xvfb openbox xprop xdotool wmctrl xwd xwdtopnm pnmtopng; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (tools/setup.sh installs them)"
  # Under CI a missing tool fails the test instead of skipping it.
  [ -n "${QUORVALIS_TEST_REQUIRE_ALL:-}" ] && exit 1
  exit 77
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# Polls a condition until it holds; the deadline only bounds a hang.
wait_for() {
  local what=$1
  shift
  local deadline=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
    sleep 0.05
  done
}

# A display of its own: Xvfb names the first free one.
mkfifo "$work/display" "$work/wm-ready"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 number <"$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$number

# Openbox runs --startup once it manages the screen.
openbox --startup "sh -c 'echo ready > $work/wm-ready'" >"$work/openbox.log" 2>&1 &
pids+=($!)
read -r -t 30 _ <"$work/wm-ready" || fail "openbox did not start: $(cat "$work/openbox.log")"

"$sample" --root "$work/sample" --persons 100 --ldap-port 3389 --console-port 2323 >/dev/null
QT_QPA_PLATFORM=xcb QUORVALIS_REGISTRY_ROOT="$work/sample/registry" QUORVALIS_CONFIG="$work/sample/vund.conf" \
  "$vundkfg" >"$work/vundkfg.log" 2>&1 &
pids+=($!)

window=$(timeout 30 xdotool search --sync --onlyvisible --name 'Vund-Konfiguration' | head -n 1) \
  || fail "no VundKfg window: $(cat "$work/vundkfg.log")"
managed() { xprop -id "$window" _NET_WM_ALLOWED_ACTIONS | grep -q '_NET_WM_ACTION_CLOSE'; }
wait_for "openbox to manage the window" managed

actions=$(xprop -id "$window" _NET_WM_ALLOWED_ACTIONS)
echo "$actions"
for wanted in MOVE MINIMIZE CLOSE; do
  grep -q "_NET_WM_ACTION_$wanted\b" <<<"$actions" || fail "openbox does not offer $wanted"
done
for refused in RESIZE MAXIMIZE_HORZ MAXIMIZE_VERT; do
  grep -q "_NET_WM_ACTION_$refused\b" <<<"$actions" && fail "openbox offers $refused"
done

size() { xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p'; }
before=$(size)
[ "$before" = "900x640" ] || fail "window is $before, not 900x640"

# The frame and its title buttons as openbox draws them (taken as the window appears, before
# it reads its tables a second later).
mkdir -p "$screenshots"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$screenshots/openbox-mainwindow.png"

# Maximize as the title bar would, then a request whose effect shows: openbox handles them
# in order, so once the second has taken effect the first has been answered.
wmctrl -i -r "$window" -b add,maximized_vert,maximized_horz
wmctrl -i -r "$window" -b add,above
above() { xprop -id "$window" _NET_WM_STATE | grep -q '_NET_WM_STATE_ABOVE'; }
wait_for "openbox to answer the requests" above
state=$(xprop -id "$window" _NET_WM_STATE)
grep -q 'MAXIMIZED' <<<"$state" && fail "openbox maximized the window: $state"
[ "$(size)" = "$before" ] || fail "the window changed from $before to $(size)"
echo "PASS: openbox moves, minimizes and closes the window, and neither resizes nor maximizes it"
