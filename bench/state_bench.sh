#!/usr/bin/env bash
# Peak memory of `mervik amazon-rufus state` on a large storage state: 3000 cookies of 4 KB
# and 10 MiB of local storage (the browser's limit per origin), written with -o. One
# headless Chromium and the fixture marketplace are started here and stopped on exit.
#
#   bench/state_bench.sh [RUNS]     (default 5; BUILD_DIR defaults to build/release)
#
# BEFORE=path/to/older/mervik runs an older build in the same loop, one run of each in
# turn. Reported: median wall time, CPU time (user+sys), peak RSS, the output's size and
# peak RSS over the output's size.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${BUILD_DIR:-build/release}
case $runs in '' | *[!0-9]* | 0) echo "usage: $0 [RUNS>0]" >&2; exit 2 ;; esac

if [ ! -x "$build/bench/state_seed" ] || [ ! -x "$build/bench/measure" ] ||
   [ ! -x "$build/amazon_rufus/cli/mervik" ] || [ ! -x "$build/fixture/fixture_server" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" \
        --target state_seed measure mervik fixture_server
fi
chromium_bin=${CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}

work=$(mktemp -d "${TMPDIR:-/tmp}/mervik-state-bench-XXXXXX")
# Copies, so that a rebuild during the run cannot touch the binaries measured.
cp "$build/amazon_rufus/cli/mervik" "$work/ours"
builds=(ours)
if [ -n "${BEFORE:-}" ]; then cp "$BEFORE" "$work/before"; builds+=(before); fi
. bench/peers.sh
start_peers

"$build/bench/state_seed" --cdp "$cdp" --origin "$origin" \
  --cookies "${COOKIES:-3000}" --cookie-bytes "${COOKIE_BYTES:-4096}" \
  --storage-bytes "${STORAGE_BYTES:-10485760}"

run() {
  local b=$1 out="$work/$1.json"
  rm -f "$out"
  "$build/bench/measure" "$work/$b.usage" -- "$work/$b" amazon-rufus state US --no-launch \
    --cdp-url "$cdp" --marketplace-url "$origin/" -o "$out" 2>>"$work/$b.err" || true
  if [ -s "$out" ]; then stat -c %s "$out" >>"$work/$b.size"; else echo 0 >>"$work/$b.size"; fi
  node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const ls = s.origins.reduce((n, o) => n + o.localStorage.length, 0);
    console.log(`${s.cookies.length} ${ls}`);' "$out" >>"$work/$b.counts" 2>/dev/null ||
    echo "0 0" >>"$work/$b.counts"
}

echo "fixture $origin, Chromium $cdp, $runs runs each: ${builds[*]}" >&2
for b in "${builds[@]}"; do run "$b"; done  # warm-up, not counted
for b in "${builds[@]}"; do : >"$work/$b.usage"; : >"$work/$b.size"; : >"$work/$b.counts"; done
for _ in $(seq "$runs"); do
  for b in "${builds[@]}"; do run "$b"; done
done

node - "$work" "${builds[@]}" <<'JS'
const fs = require('fs');
const [dir, ...builds] = process.argv.slice(2);
const lines = (f) => fs.readFileSync(`${dir}/${f}`, 'utf8').trim().split('\n').filter(Boolean);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const row = (name, xs) => console.log(`${name.padEnd(28)} ${xs.map((x) => String(x).padStart(11)).join(' ')}`);
row('median', builds);
const st = builds.map((b) => {
  const use = lines(`${b}.usage`).map(JSON.parse);
  const size = lines(`${b}.size`).map(Number);
  const failed = use.filter((u) => u.exit !== 0).length;
  if (failed) console.log(`${b}: ${failed} failed runs; stderr: ${fs.readFileSync(`${dir}/${b}.err`, 'utf8').trim().split('\n').slice(-2).join(' | ')}`);
  return { use, size, counts: lines(`${b}.counts`)[0] };
});
row('wall ms', st.map((s) => median(s.use.map((u) => u.wall_ms)).toFixed(0)));
row('cpu ms', st.map((s) => median(s.use.map((u) => u.cpu_ms)).toFixed(0)));
row('peak RSS MB', st.map((s) => median(s.use.map((u) => u.max_rss_kb / 1024)).toFixed(1)));
row('output MB', st.map((s) => (median(s.size) / 1e6).toFixed(2)));
row('peak RSS / output', st.map((s) => (median(s.use.map((u) => u.max_rss_kb * 1024)) / median(s.size)).toFixed(2)));
row('cookies, storage keys', st.map((s) => s.counts.replace(' ', ', ')));
JS
