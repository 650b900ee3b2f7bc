#!/usr/bin/env bash
# mervik.exe as a user meets it in a console, driven from the host: Ctrl-C (SIGINT to the
# Wine process, which Wine turns into CTRL_C_EVENT) during a watch and during a capture
# whose launched browser is still loading, and the Chinese message on stderr through a
# pseudo-terminal (a real Wine console), compared with the Linux build's.
#   console_checks.sh WINE MERVIK_EXE STAND_IN_EXE
# Needs WINEPREFIX (scripts/test-windows makes one) and MERVIK_TEST_CDP_URL (the host's
# Chromium); MERVIK_LINUX_EXE, when set, is the Linux build to compare the text with.
# Prints one line per check and the time each interrupted command took to end.
set -uo pipefail
wine=$1 exe=$2 stand_in=$3
work=$(mktemp -d)
pids=()
failures=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Eventually: up to $1 tenths of a second for the command to succeed.
eventually() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    answers "$port" || break
  done
  echo "$port"
}
winpath() { "$wine" winepath -w "$1" 2>/dev/null; }
now() { date +%s.%N; }

# Sends SIGINT to pid $1 and waits for it; sets rc and elapsed.
interrupt() {
  local start
  start=$(now)
  kill -INT "$1"
  wait "$1"
  rc=$?
  elapsed=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
}

# The user waits for the command after Ctrl-C: a second at most, the clean-up included.
within_a_second() {
  awk -v t="$elapsed" 'BEGIN { exit !(t < 1) }' || fail "$1: took $elapsed s to end after Ctrl-C"
}

if [ -z "${MERVIK_TEST_CDP_URL:-}" ]; then
  echo "MERVIK_TEST_CDP_URL is not set: scripts/test-windows starts the browser" >&2
  exit 1
fi

# 1. Ctrl-C while watch waits (for the sign-in, or for the product page's request when the
# browser holds a sign-in cookie already). A stand-in serves both pages.
site=$(free_port)
"$wine" "$stand_in" --remote-debugging-port="$site" >/dev/null 2>&1 &
pids+=($!)
eventually 300 answers "$site" || fail "the marketplace stand-in did not start"
"$wine" "$exe" amazon-rufus watch US B0XXXXXXXX --no-launch --cdp-url "$MERVIK_TEST_CDP_URL" \
  --marketplace-url "http://127.0.0.1:$site/" --page-url "http://127.0.0.1:$site/dp/B0XXXXXXXX" \
  --timeout 120 >"$work/watch.out" 2>"$work/watch.err" &
watch=$!
pids+=("$watch")
if eventually 600 grep -qs "^watch" "$work/watch.err"; then
  interrupt "$watch"
  echo "watch: Ctrl-C ended it with exit $rc after $elapsed s"
  [ "$rc" = 130 ] || fail "watch: exit $rc, not 130: $(tr '\r' '\n' <"$work/watch.err")"
  within_a_second watch
  [ ! -s "$work/watch.out" ] || fail "watch: printed a result after Ctrl-C"
else
  fail "watch never started waiting: $(cat "$work/watch.err")"
fi

# 2. Ctrl-C while capture's page loads in the browser it launched: that browser is closed.
port=$(free_port)
record="$work/stand-in.json"
MERVIK_STAND_IN_CDP=1 MERVIK_STAND_IN_RECORD=$(winpath "$record") \
  "$wine" "$exe" amazon-rufus capture US B0XXXXXXXX --launch --cdp-url "http://127.0.0.1:$port" \
  --chrome-path "$(winpath "$stand_in")" --timeout 120 >"$work/capture.out" 2>"$work/capture.err" &
capture=$!
pids+=("$capture")
if eventually 600 test -e "$record.loading"; then
  interrupt "$capture"
  echo "capture --launch: Ctrl-C ended it with exit $rc after $elapsed s"
  [ "$rc" = 130 ] || fail "capture: exit $rc, not 130: $(cat "$work/capture.err")"
  within_a_second capture
  [ -e "$record.closed" ] || fail "capture: the launched browser was not asked to close"
  eventually 300 bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" ||
    fail "capture: the launched stand-in still runs"
  if grep -q "未关闭" "$work/capture.err"; then
    fail "capture: left its browser open: $(cat "$work/capture.err")"
  fi
else
  fail "capture never reached the page load: $(cat "$work/capture.err")"
fi

# 3. The Chinese message on a console: every character whole, the same text as on Linux.
closed=$(free_port)
args=(amazon-rufus capture US B0XXXXXXXX --no-launch --cdp-url "http://127.0.0.1:$closed"
  --timeout 1)
printf -v line '%q ' "$wine" "$exe" "${args[@]}"
# Wide enough that the console wraps no line of ours.
script -qec "stty cols 1000 rows 50 2>/dev/null; $line 2>&1" /dev/null >"$work/pty.raw" </dev/null
# The console's escapes away: a run of blanks is drawn as "erase, move right".
perl -pe 's/\e\[K\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e[()][0-9A-B]//g;
  s/\r//g; s/ +$//' "$work/pty.raw" | sed '/^$/d' >"$work/pty.txt"
if ! iconv -f UTF-8 -t UTF-8 "$work/pty.txt" >/dev/null 2>&1 || grep -q $'\xef\xbf\xbd' "$work/pty.txt"; then
  fail "console text is not whole UTF-8: $(od -c "$work/pty.txt" | head -5)"
fi
expected="Chrome CDP 端点不可用: http://127.0.0.1:$closed"
[ "$(head -n 1 "$work/pty.txt")" = "$expected" ] ||
  fail "console shows '$(head -n 1 "$work/pty.txt")', not '$expected'"
if [ -n "${MERVIK_LINUX_EXE:-}" ]; then
  "$MERVIK_LINUX_EXE" "${args[@]}" 2>"$work/linux.txt" >/dev/null </dev/null
  sed -i 's/ *$//; /^$/d' "$work/linux.txt"
  cmp -s "$work/pty.txt" "$work/linux.txt" ||
    fail "console text differs from the Linux build's: $(diff "$work/linux.txt" "$work/pty.txt")"
fi
echo "console: $(head -n 1 "$work/pty.txt")"

[ "$failures" = 0 ] && echo "console checks: all passed"
exit $((failures > 0))
