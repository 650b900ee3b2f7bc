#!/usr/bin/env bash
# Load figures of our CDP client against one headless Chromium and the fixture marketplace:
#   - connect time (attach_bench bare: t_connect) with 1, 10 and 50 tabs open;
#   - a product page that sends BUSY (default 5000) fetches before its streaming request:
#     captured or not, request events seen against requests the page sent, and client CPU
#     per request event ((CPU busy - CPU plain) / (events busy - events plain)).
# Usage: bench/load.sh [BUILD_DIR] [RUNS]   (defaults: build, 5). Medians of RUNS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
busy=${BUSY_REQUESTS:-5000}
chromium=${CHROMIUM:-/usr/bin/chromium}
bench="$build/bench/attach_bench"
measure="$build/bench/measure"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

"$build/fixture/fixture_server" >"$work/fixture.out" &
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
cdp="http://127.0.0.1:$(head -n1 "$work/profile/DevToolsActivePort")"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
field() { node -e "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{for(const l of s.trim().split('\n')){const o=JSON.parse(l);console.log($1)}})"; }

echo "== connect time vs open tabs (median of $runs, ms)"
tabs=1
for want in 1 10 50; do
  while [ "$tabs" -lt "$want" ]; do
    curl -s -X PUT "$cdp/json/new?$origin/" >/dev/null
    tabs=$((tabs + 1))
  done
  sleep 2
  : >"$work/bare.out"
  for _ in $(seq "$runs"); do
    "$bench" --cdp "$cdp" --mode bare --timeout-ms 60000 >>"$work/bare.out"
  done
  echo "tabs $want: t_connect $(field o.t_connect <"$work/bare.out" | median)" \
       "pages seen $(field o.n_pages <"$work/bare.out" | median)"
done

echo "== product page with $busy fetches before its streaming request (median of $runs)"
run() {  # LABEL PAGE
  : >"$work/$1.out"
  : >"$work/$1.usage"
  for _ in $(seq "$runs"); do
    "$measure" "$work/$1.usage" -- "$bench" --cdp "$cdp" --mode full --timeout-ms 300000 \
      --page "$2" >>"$work/$1.out" || true
  done
}
run plain "$origin/dp/B0LOAD0001"
run busy "$origin/dp/B0LOAD0002?requests=$busy"
for l in plain busy; do
  echo "$l: captured $(field 'o.ok && o.capture ? 1 : 0' <"$work/$l.out" | paste -sd+ | bc)/$runs," \
       "request events $(field o.n_request_events <"$work/$l.out" | median)," \
       "wall ms $(field o.wall_ms <"$work/$l.usage" | median)," \
       "cpu ms $(field o.cpu_ms <"$work/$l.usage" | median)," \
       "peak rss kB $(field o.max_rss_kb <"$work/$l.usage" | median)"
done
node -e "
const fs=require('fs');
const rd=f=>fs.readFileSync(f,'utf8').trim().split('\n').map(JSON.parse);
const med=a=>{a=[...a].sort((x,y)=>x-y);const n=a.length;return n%2?a[(n-1)/2]:(a[n/2-1]+a[n/2])/2};
const cpu=l=>med(rd('$work/'+l+'.usage').map(o=>o.cpu_ms));
const ev=l=>med(rd('$work/'+l+'.out').map(o=>o.n_request_events));
console.log('client CPU per request event: '+((cpu('busy')-cpu('plain'))*1000/(ev('busy')-ev('plain'))).toFixed(1)+' us');
"
