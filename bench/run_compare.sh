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
# twins; capture latency; connect and disconnect with 1 and 50 tabs open.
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
clients=(ours floor)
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
  esac
  if [ "$client" = floor ]; then
    [ "$mode" = full ] || return 0  # the floor has no list-only mode
    argv+=(--cdp "$cdp" --timeout-ms $timeout --page "$page")
  else
    argv+=(--cdp "$cdp" --mode "$mode" --timeout-ms $timeout)
    [ -n "$page" ] && argv+=(--page "$page")
  fi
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

node - "$work" "$use_perf" "${clients[@]}" <<'EOF'
const fs = require('fs');
const [dir, usePerf, ...clients] = process.argv.slice(2);
const read = (f) => (fs.existsSync(`${dir}/${f}`) ? fs.readFileSync(`${dir}/${f}`, 'utf8').trim() : '');
const lines = (f) => read(f).split('\n').filter(Boolean).map(JSON.parse);
const median = (xs) => { const s = xs.filter(Number.isFinite).sort((a, b) => a - b); const m = s.length >> 1;
  return !s.length ? NaN : s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const r = {};
// One entry per run (the three files hold one line per run); a run counts only when the
// client reported success and exited 0. Failed runs are left out of every median and
// counted.
const get = (l) => {
  if (r[l]) return r[l];
  const out = lines(`${l}.out`), use = lines(`${l}.usage`);
  const perf = read(`${l}.perf`).split('\n').filter(Boolean).map(Number);
  const runs = use.map((u, i) => ({ o: out[i] || { ok: false, error: 'no result' }, u,
    cpu: usePerf === '1' ? perf[i] : u.cpu_ms }));
  const bad = runs.filter((x) => !x.o.ok || x.u.exit !== 0);
  if (bad.length) {
    const why = bad.map((x) => x.o.error || `exit ${x.u.exit}`).join(' | ');
    console.log(`${l}: ${bad.length} of ${runs.length} runs failed (left out of the medians): ${why}`);
  }
  return (r[l] = { n: runs.length, failed: bad.length, good: runs.filter((x) => !bad.includes(x)) });
};
const stat = (l) => { const x = get(l); const g = x.good; return {
  n: x.n,
  failed: x.failed,
  wall_ms: median(g.map((y) => y.u.wall_ms)),
  cpu_ms: median(g.map((y) => y.cpu)),
  rss_mb: median(g.map((y) => y.u.max_rss_kb / 1024)),
  t_capture: median(g.map((y) => y.o.t_capture)),
  t_connect: median(g.map((y) => y.o.t_connect)),
  t_disconnect: median(g.map((y) => y.o.t_disconnect ?? y.o.t_close)),
  events: median(g.map((y) => y.o.n_request_events || 0)),
}; };
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
const names = { ours: 'ours', floor: 'floor', pw: 'playwright', before: 'before' };
const row = (name, xs) => console.log(`${name.padEnd(32)} ${xs.map((x) => x.padStart(11)).join(' ')}`);
const head = () => row('', clients.map((c) => names[c]));
console.log(`CPU by ${usePerf === '1' ? 'perf task-clock' : 'wait4 user+sys'}; medians`);
for (const p of ['plain', 'busy', 'early0', 'early']) {
  console.log(`\n== ${p} page (${stat(`ours_${p}`).n} runs)`); head();
  const s = clients.map((c) => stat(`${c}_${p}`));
  row('failed runs (left out)', s.map((x) => String(x.failed)));
  row('wall ms', s.map((x) => f(x.wall_ms)));
  row('cpu ms', s.map((x) => f(x.cpu_ms, 2)));
  row('peak RSS MB', s.map((x) => f(x.rss_mb)));
  row('t_capture ms', s.map((x) => f(x.t_capture)));
  row('request events', s.map((x) => f(x.events, 0)));
}
const per = (c, stress, base) => {
  const a = stat(`${c}_${stress}`), b = stat(`${c}_${base}`);
  return ((a.cpu_ms - b.cpu_ms) * 1000) / (a.events - b.events);
};
console.log('\n== CPU us per request event (stress page minus its plain twin)'); head();
const perBusy = clients.map((c) => per(c, 'busy', 'plain'));
const perEarly = clients.map((c) => per(c, 'early', 'early0'));
const fi = clients.indexOf('floor');
row('busy (in the wait loop)', perBusy.map((x) => f(x, 2)));
row('early (during goto_)', perEarly.map((x) => f(x, 2)));
row('busy: ratio to the floor', perBusy.map((x) => f(x / perBusy[fi], 2)));
row('early: ratio to the floor', perEarly.map((x) => f(x / perEarly[fi], 2)));
console.log('\n== connect and disconnect (bare mode: list the pages; the floor: its full session)'); head();
const at = (tabs) => clients.map((c) => stat(c === 'floor' ? (tabs === 50 ? 'floor_plain50' : 'floor_plain') : `${c}_bare${tabs}`));
const b1 = at(1), b50 = at(50);
row('failed runs (left out), 1 / 50 tabs', b1.map((x, i) => `${x.failed} / ${b50[i].failed}`));
row('t_connect ms, 1 tab', b1.map((x) => f(x.t_connect, 2)));
row('t_connect ms, 50 tabs', b50.map((x) => f(x.t_connect, 2)));
row('t_disconnect ms, 1 tab', b1.map((x) => f(x.t_disconnect, 2)));
row('t_disconnect ms, 50 tabs', b50.map((x) => f(x.t_disconnect, 2)));
row('disconnect: 50 tabs / 1 tab', b1.map((x, i) => f(b50[i].t_disconnect / x.t_disconnect, 2)));
row('bare wall ms, 1 tab', b1.map((x) => f(x.wall_ms)));
row('bare cpu ms, 1 tab', b1.map((x) => f(x.cpu_ms, 2)));
const p1 = clients.map((c) => stat(`${c}_plain`)), p50 = clients.map((c) => stat(`${c}_plain50`));
row('full: t_disconnect ms, 1 tab', p1.map((x) => f(x.t_disconnect, 2)));
row('full: t_disconnect ms, 50 tabs', p50.map((x) => f(x.t_disconnect, 2)));
EOF
