#!/usr/bin/env bash
# Compares the attach workload through our CDP client (attach_bench) with the same workload
# through Playwright (bench/playwright/attach_bench.js), against one headless Chromium and
# the fixture marketplace, both started here and stopped on exit.
#
#   bench/run_compare.sh [RUNS]        (default 10; BUILD_DIR defaults to build/release)
#
# Three clients do the same session: ours (attach_bench), the floor (floor_peer: no JSON
# parser, reads batched every 2 ms) and Playwright; BEFORE=path/to/attach_bench adds an
# older build of ours, run in the same conditions; PLAYWRIGHT=0 leaves Playwright out.
# Reported: median wall time, CPU time (perf's task-clock when perf works, else wait4's
# user+sys) and peak RSS; CPU per request event on two stress pages against their plain
# twins; capture latency; connect and disconnect with 1 and 50 tabs open. Every bare run (the
# connect's figures) waits SETTLE seconds first (default 0.3), the same for every client: the
# browser answers nothing for tens of ms after a tab closes, so a connect right after another
# client's full run would measure the browser, not the client. A second floor, "floor, same
# talk" (floor_peer --as-client), holds the client's own conversation at the connect and the
# disconnect (the open tabs set up, late targets resumed before the socket goes): its connect
# and disconnect figures leave only the client's own cost; it runs the bare and the plain
# page sessions only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
busy=${BUSY_REQUESTS:-2000}
build=${BUILD_DIR:-build/release}

case $runs in '' | *[!0-9]* | 0) echo "usage: $0 [RUNS>0]" >&2; exit 2 ;; esac

if [ ! -x "$build/bench/attach_bench" ] || [ ! -x "$build/bench/measure" ] ||
   [ ! -x "$build/bench/floor_peer" ] ||
   [ ! -x "$build/fixture/fixture_server" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
        --target attach_bench measure fixture_server floor_peer
fi
playwright=${PLAYWRIGHT:-1}
before=${BEFORE:-}
# Installed from the lock file when missing or another version than the pinned one.
if [ "$playwright" != 0 ] && ! node -e 'const want = require("./bench/playwright/package.json").dependencies["playwright-core"];
    process.exit(require("./bench/playwright/node_modules/playwright-core/package.json").version === want ? 0 : 1);' \
    2>/dev/null; then
  (cd bench/playwright && npm ci --no-audit --no-fund >/dev/null)
fi
chromium_bin=${CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}

work=$(mktemp -d "${TMPDIR:-/tmp}/mervik-bench-XXXXXX")
. bench/peers.sh
start_peers

hold=${EARLY_HOLD_MS:-1000}
# The plain page and two stress pages, each against its plain twin:
#   busy:  2000 fetches from the load handler, six messages each, while the client waits
#          for the streaming request;
#   early: 2000 fetches from the head while the rest of the document is held back, so
#          they arrive while goto_ waits for DOMContentLoaded (about one message each before
#          the streaming request).
declare -A pages=(
  [plain]="$origin/dp/B0BENCH001"
  [busy]="$origin/dp/B0BENCH002?requests=$busy"
  [early0]="$origin/dp/B0BENCH003?requests=0&early_ms=$hold"
  [early]="$origin/dp/B0BENCH003?requests=$busy&early_ms=$hold"
)
timeout=30000
settle=${SETTLE:-0.3}
clients=(ours floor floorc)
[ "$playwright" != 0 ] && clients+=(pw)
[ -n "$before" ] && clients+=(before)

# CPU time by perf's task-clock (exact) when perf can count here.
use_perf=0
if perf stat -x, -e task-clock true >/dev/null 2>&1; then use_perf=1; fi

# run LABEL CLIENT MODE [PAGE]: one measured run; its JSON and its resource usage go to $work.
run() {
  local label=$1 client=$2 mode=$3 page=${4:-}
  local -a argv
  case $client in
    ours) argv=("$build/bench/attach_bench") ;;
    before) argv=("$before") ;;
    pw) argv=(node bench/playwright/attach_bench.js) ;;
    floor) argv=("$build/bench/floor_peer") ;;
    floorc)
      # Its figures are the connect's and the disconnect's: no stress pages.
      [ "$mode" = bare ] || [ "$page" = "${pages[plain]}" ] || return 0
      argv=("$build/bench/floor_peer" --as-client)
      ;;
  esac
  argv+=(--cdp "$cdp" --mode "$mode" --timeout-ms $timeout)
  [ -n "$page" ] && argv+=(--page "$page")
  # Outside the measured process, so it counts in no figure.
  [ "$mode" = bare ] && sleep "$settle"
  local -a wrap=()
  [ "$use_perf" = 1 ] && wrap=(perf stat -x, -e task-clock -o "$work/$label.perf.tmp" --)
  # A failed run is recorded and reported, not fatal. Each file gets exactly one line per
  # run, so that a run's result, usage and CPU line up even when the client printed nothing.
  local status=0 line
  "${wrap[@]}" "$build/bench/measure" "$work/run.usage" -- "${argv[@]}" \
    >"$work/run.out" 2>>"$work/$label.err" || status=$?
  line=$(grep '^{' "$work/run.out" | tail -n 1 || true)
  [ -n "$line" ] || line="{\"ok\":false,\"error\":\"no result (exit $status)\"}"
  echo "$line" >>"$work/$label.out"
  line=$(tail -n 1 "$work/run.usage" 2>/dev/null || true)
  [ -n "$line" ] || line="{\"exit\":$status}"
  echo "$line" >>"$work/$label.usage"
  rm -f "$work/run.out" "$work/run.usage"
  if [ "$use_perf" = 1 ]; then
    line=$(awk -F, '$3 == "task-clock" { print $1; exit }' "$work/$label.perf.tmp" 2>/dev/null || true)
    echo "${line:-NaN}" >>"$work/$label.perf"
  fi
}

echo "fixture $origin, Chromium $cdp, $runs runs each, clients: ${clients[*]}" >&2
# One unrecorded warm-up each, so all meet a browser in the same state.
for c in "${clients[@]}"; do run warmup "$c" full "${pages[plain]}"; done
for i in $(seq "$runs"); do
  for c in "${clients[@]}"; do
    for p in plain busy early0 early; do run "${c}_$p" "$c" full "${pages[$p]}"; done
    run "${c}_bare1" "$c" bare
  done
done
# Connect and disconnect with 50 tabs open.
for _ in $(seq 49); do curl -s -X PUT "$cdp/json/new?$origin/" >/dev/null; done
sleep 2
for i in $(seq "$runs"); do
  for c in "${clients[@]}"; do
    run "${c}_bare50" "$c" bare
    run "${c}_plain50" "$c" full "${pages[plain]}"
  done
done

node bench/compare_report.js "$work" "$use_perf" "${clients[@]}"
