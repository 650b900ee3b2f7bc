#!/usr/bin/env bash
# Compares the attach workload through our CDP client (attach_bench) with the same workload
# through Playwright (bench/playwright/attach_bench.js), against one headless Chromium and
# the fixture marketplace, both started here and stopped on exit.
#
#   bench/run_compare.sh [RUNS]        (default 10; BUILD_DIR defaults to build/release)
#
# Reports per client the median process wall time, CPU time (user+sys) and peak RSS, and
# the client CPU per request event on a product page that sends 2000 requests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
busy=${BUSY_REQUESTS:-2000}
build=${BUILD_DIR:-build/release}

case $runs in '' | *[!0-9]* | 0) echo "usage: $0 [RUNS>0]" >&2; exit 2 ;; esac

if [ ! -x "$build/bench/attach_bench" ] || [ ! -x "$build/bench/measure" ] ||
   [ ! -x "$build/fixture/fixture_server" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" \
        --target attach_bench measure fixture_server
fi
# Installed from the lock file when missing or another version than the pinned one.
if ! node -e 'const want = require("./bench/playwright/package.json").dependencies["playwright-core"];
    process.exit(require("./bench/playwright/node_modules/playwright-core/package.json").version === want ? 0 : 1);' \
    2>/dev/null; then
  (cd bench/playwright && npm ci --no-audit --no-fund >/dev/null)
fi
chromium_bin=${CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}

work=$(mktemp -d "${TMPDIR:-/tmp}/mervik-bench-XXXXXX")
fixture_pid=
chromium_pid=
cleanup() {
  for pid in $chromium_pid $fixture_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $chromium_pid $fixture_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/fixture/fixture_server" >"$work/fixture.out" 2>"$work/fixture.err" &
fixture_pid=$!
for _ in $(seq 100); do [ -s "$work/fixture.out" ] && break; sleep 0.05; done
origin=$(head -n1 "$work/fixture.out")
[ -n "$origin" ] || { echo "fixture_server did not start" >&2; exit 1; }

flags=(--headless --disable-gpu --no-first-run --no-default-browser-check
       --disable-background-networking --disable-component-update --disable-sync
       --user-data-dir="$work/profile" --remote-debugging-port=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
"$chromium_bin" "${flags[@]}" about:blank >"$work/chromium.log" 2>&1 &
chromium_pid=$!
for _ in $(seq 300); do [ -s "$work/profile/DevToolsActivePort" ] && break; sleep 0.05; done
port=$(head -n1 "$work/profile/DevToolsActivePort" 2>/dev/null || true)
[ -n "$port" ] || { echo "Chromium did not open its DevTools port" >&2; exit 1; }
cdp="http://127.0.0.1:$port"

page="$origin/dp/B0BENCH001"
busy_page="$origin/dp/B0BENCH002?requests=$busy"
timeout=30000
ours=("$build/bench/attach_bench")
theirs=(node bench/playwright/attach_bench.js)

# run LABEL CLIENT... : one measured run; its JSON and its resource usage go to $work.
run() {
  local label=$1; shift
  # A failed run is recorded (ok:false) and reported, not fatal.
  "$build/bench/measure" "$work/$label.usage" -- "$@" >>"$work/$label.out" || true
}

echo "fixture $origin, Chromium $cdp, $runs runs each" >&2
# One unrecorded warm-up each, so both meet a browser in the same state.
"${ours[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$page" >/dev/null || true
"${theirs[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$page" >/dev/null || true
for i in $(seq "$runs"); do
  run ours_full "${ours[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$page"
  run pw_full "${theirs[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$page"
  run ours_bare "${ours[@]}" --cdp "$cdp" --mode bare --timeout-ms $timeout
  run pw_bare "${theirs[@]}" --cdp "$cdp" --mode bare --timeout-ms $timeout
  run ours_busy "${ours[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$busy_page"
  run pw_busy "${theirs[@]}" --cdp "$cdp" --mode full --timeout-ms $timeout --page "$busy_page"
done

node - "$work" <<'EOF'
const fs = require('fs');
const dir = process.argv[2];
const lines = (f) => fs.readFileSync(`${dir}/${f}`, 'utf8').trim().split('\n').map(JSON.parse);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const load = (label) => ({ out: lines(`${label}.out`), use: lines(`${label}.usage`) });
const r = {};
for (const l of ['ours_full', 'pw_full', 'ours_bare', 'pw_bare', 'ours_busy', 'pw_busy']) {
  r[l] = load(l);
  const bad = r[l].out.filter((o) => !o.ok);
  if (bad.length) console.log(`${l}: ${bad.length} failed runs: ${bad.map((o) => o.error).join(' | ')}`);
}
const stat = (l) => ({
  wall_ms: median(r[l].use.map((u) => u.wall_ms)),
  cpu_ms: median(r[l].use.map((u) => u.cpu_ms)),
  rss_mb: median(r[l].use.map((u) => u.max_rss_kb / 1024)),
  t_capture: median(r[l].out.filter((o) => o.ok && 't_capture' in o).map((o) => o.t_capture)),
  events: median(r[l].out.map((o) => o.n_request_events || 0)),
});
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const row = (name, a, b) =>
  console.log(`${name.padEnd(26)} ${a.padStart(12)} ${b.padStart(12)}`);
for (const mode of ['full', 'bare', 'busy']) {
  const a = stat(`ours_${mode}`), b = stat(`pw_${mode}`);
  console.log(`\n== ${mode} (median of ${r[`ours_${mode}`].use.length} runs)`);
  row('', 'attach_bench', 'playwright');
  row('wall ms', f(a.wall_ms), f(b.wall_ms));
  row('cpu ms (user+sys)', f(a.cpu_ms), f(b.cpu_ms));
  row('peak RSS MB', f(a.rss_mb), f(b.rss_mb));
  if (mode !== 'bare') row('t_capture ms', f(a.t_capture), f(b.t_capture));
  if (mode !== 'bare') row('request events', f(a.events, 0), f(b.events, 0));
  console.log(`ratios: wall ${f(a.wall_ms / b.wall_ms, 3)}x, cpu ${f(a.cpu_ms / b.cpu_ms, 3)}x`);
}
const per = (l) => {
  const busy = stat(`${l}_busy`), base = stat(`${l}_full`);
  return ((busy.cpu_ms - base.cpu_ms) * 1000) / (busy.events - base.events);
};
console.log('\n== client CPU per request event (busy minus plain page)');
row('us per event', f(per('ours'), 2), f(per('pw'), 2));
const full = stat('ours_full'), pw = stat('pw_full');
console.log('\n== targets (full workload)');
console.log(`wall <= 0.25x Playwright: ${f(full.wall_ms / pw.wall_ms, 3)}x`);
console.log(`cpu  <= 0.05x Playwright: ${f(full.cpu_ms / pw.cpu_ms, 3)}x`);
console.log(`peak RSS <= 12 MB: ${f(full.rss_mb, 2)} MB`);
console.log(`<= 10 us CPU per request event: ${f(per('ours'), 2)} us`);
EOF
