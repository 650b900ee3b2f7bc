#!/usr/bin/env bash
# Memory of a long `mervik amazon-rufus watch` on a browser whose user never signs in:
# peak and current RSS of the mervik process after 1 minute and after MINUTES minutes.
# Usage: bench/long_watch.sh BUILD_DIR [MINUTES]   (defaults: build, 10)
set -euo pipefail
build=${1:-build}
minutes=${2:-10}
mervik="$build/amazon_rufus/cli/mervik"
fixture="$build/fixture/fixture_server"
chromium=${CHROMIUM:-/usr/bin/chromium}

work=$(mktemp -d)
# Copies, so that a rebuild during the run cannot touch the running binaries.
cp "$mervik" "$work/mervik" && mervik="$work/mervik"
cp "$fixture" "$work/fixture_server" && fixture="$work/fixture_server"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

"$fixture" >"$work/fixture.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/fixture.out" ] && break; sleep 0.1; done
origin=$(head -n1 "$work/fixture.out")

args=(--headless --disable-gpu --no-first-run --disable-background-networking
      --disable-component-update --disable-sync --remote-debugging-port=0
      "--user-data-dir=$work/profile")
[ "$(id -u)" = 0 ] && args+=(--no-sandbox)
"$chromium" "${args[@]}" about:blank >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/profile/DevToolsActivePort" ] && break; sleep 0.1; done
port=$(head -n1 "$work/profile/DevToolsActivePort")

"$mervik" amazon-rufus watch US B0TEST0001 --no-launch --cdp-url "http://127.0.0.1:$port" \
  --marketplace-url "$origin/" --page-url "$origin/dp/B0TEST0001" \
  --timeout $((minutes * 60 + 30)) >"$work/watch.out" 2>"$work/watch.err" &
watch=$!
pids+=($watch)

sample() {
  local rss hwm cpu
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$watch/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$watch/status")
  cpu=$(awk '{print ($14 + $15) / 100}' "/proc/$watch/stat")
  echo "after $1 min: rss ${rss} kB, peak ${hwm} kB, cpu ${cpu} s"
}
sleep 60
sample 1
sleep $(((minutes - 1) * 60))
sample "$minutes"
