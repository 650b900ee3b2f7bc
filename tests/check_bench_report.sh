#!/usr/bin/env bash
# bench/compare_report.js over run records made up here: a failed run (the client said so,
# or it exited non-zero) stays out of every median, and the report says how many failed.
#
#   tests/check_bench_report.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Four runs of ours on the plain page: two good ones (100 and 300 ms), one the client
# reported failed and one that exited 3; the failed ones are far slower.
cat >"$work/ours_plain.out" <<'RUNS'
{"ok":true,"t_capture":10,"n_request_events":5}
{"ok":false,"error":"boom"}
{"ok":true,"t_capture":30,"n_request_events":5}
{"ok":true,"t_capture":9000,"n_request_events":5}
RUNS
cat >"$work/ours_plain.usage" <<'RUNS'
{"wall_ms":100,"cpu_ms":4,"max_rss_kb":10240,"exit":0}
{"wall_ms":9000,"cpu_ms":900,"max_rss_kb":999999,"exit":1}
{"wall_ms":300,"cpu_ms":6,"max_rss_kb":10240,"exit":0}
{"wall_ms":8000,"cpu_ms":800,"max_rss_kb":999999,"exit":3}
RUNS
report=$(node "$src/bench/compare_report.js" "$work" 0 ours)

status=0
expect() {  # TEXT: a line of the report contains it
  grep -qF -- "$1" <<<"$report" || { echo "FAIL: no line with [$1]" >&2; status=1; }
}
expect "ours_plain: 2 of 4 runs failed (left out of the medians): boom | exit 3"
# The plain page's block: its runs, the failed count, and medians of the good runs only.
block=$(sed -n '/^== plain page/,/^$/p' <<<"$report")
grep -qE '^== plain page \(4 runs\)' <<<"$block" || { echo "FAIL: runs: $block" >&2; status=1; }
for want in 'failed runs \(left out\) +2$' 'wall ms +200\.0$' 'cpu ms +5\.00$' \
            'peak RSS MB +10\.0$' 't_capture ms +20\.0$'; do
  grep -qE "^$want" <<<"$block" || { echo "FAIL: no line matching [$want] in:
$block" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "bench report: all checks passed"
exit $status
