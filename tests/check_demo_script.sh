#!/usr/bin/env bash
# scripts/demo in a copy of its tree, with stand-ins for the package tools, CMake and the
# tool: its stdout holds the tool's output alone, even when packages are installed and the
# build talks; it installs no test tools; a failed build ends it non-zero with the end of
# the build's log on stderr.
#
#   check_demo_script.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
bin=$work/bin
mkdir -p "$tree/scripts" "$bin"
cp "$src/scripts/demo" "$src/scripts/bootstrap" "$tree/scripts/"

# Every package is missing, and apt-get talks on stdout as the real one does.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
echo "Get:1 http://mirror bookworm InRelease"
echo "Setting up $*"
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
# CMake: configures and builds the "tool" (a script printing its arguments as JSON), or
# fails after 100 lines when FAKE_BUILD=fail.
cat >"$bin/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = -S ]; then
  echo "-- configuring"
  mkdir -p build/release && : >build/release/build.ninja
  exit 0
fi
i=1
while [ "$i" -le 100 ]; do echo "build line $i"; i=$((i + 1)); done
if [ "${FAKE_BUILD:-ok}" = fail ]; then echo "error: build line 100 failed" >&2; exit 1; fi
mkdir -p build/release/amazon_rufus/cli
cat >build/release/amazon_rufus/cli/mervik <<'TOOL'
#!/bin/sh
echo "demo: progress" >&2
printf '{"args": "%s"}\n' "$*"
TOOL
chmod +x build/release/amazon_rufus/cli/mervik
EOF
chmod +x "$bin"/*

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run_demo() {  # run_demo OUT ERR ARGS...: sets rc
  local out=$1 err=$2
  shift 2
  rc=0
  PATH="$bin:$PATH" bash "$tree/scripts/demo" "$@" >"$out" 2>"$err" || rc=$?
}

# Installing and building: stdout is the tool's own output, byte for byte.
run_demo "$work/out" "$work/err" --timeout 5
[ "$rc" -eq 0 ] || fail "the demo ended with $rc: $(cat "$work/err")"
want='{"args": "amazon-rufus demo --timeout 5"}'
[ "$(cat "$work/out")" = "$want" ] || fail "stdout is not the tool's output alone: $(cat "$work/out")"
grep -q "Get:1" "$work/err" || fail "apt-get's output is not on stderr"
grep -q "demo: progress" "$work/err" || fail "the tool's stderr is lost"
# Only what building and running the demo needs: no test tool chain.
installed=$(grep "^Setting up install" "$work/err" || true)
grep -q chromium <<<"$installed" || fail "the demo does not install Chromium: $installed"
! grep -qE "gtest|gmock|benchmark|clang|mingw|wine|nodejs|npm" <<<"$installed" ||
  fail "the demo installs the test tool chain: $installed"

# A failed build: non-zero, nothing on stdout, the end of the build's log on stderr.
rm -rf "$tree/build"
FAKE_BUILD=fail run_demo "$work/out" "$work/err"
[ "$rc" -ne 0 ] || fail "a failed build ended the demo with 0"
[ ! -s "$work/out" ] || fail "a failed build wrote to stdout: $(cat "$work/out")"
grep -q "error: build line 100 failed" "$work/err" || fail "the build's error is not on stderr"
grep -qx "build line 99" "$work/err" || fail "the end of the build's log is not on stderr"
! grep -qx "build line 1" "$work/err" || fail "the whole build log is on stderr, not its end"

[ "$failures" -eq 0 ] || exit 1
echo "demo script: ok"
