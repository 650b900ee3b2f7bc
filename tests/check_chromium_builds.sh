#!/usr/bin/env bash
# scripts/chromium-builds against a stand-in npm: which versions it lists and picks, that a
# registry which does not answer fails a CI run, and that a build is unpacked whole or not
# at all.
#
#   tests/check_chromium_builds.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_eq() {  # NAME WANT GOT
  [ "$2" = "$3" ] || fail "$1: want [$2], got [$3]"
}

# The stand-in: `npm view` prints $FAKE_VERSIONS (fails when it is unset), `npm pack` writes
# a package whose bin/chromium.br holds $FAKE_BROWSER brotli-compressed (fails for 999.*).
mkdir -p "$work/bin"
cat >"$work/bin/npm" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
case $1 in
  view)
    [ -n "${FAKE_VERSIONS:-}" ] || { echo "npm error code ECONNREFUSED" >&2; exit 1; }
    echo "$FAKE_VERSIONS"
    ;;
  pack)
    spec=${!#}
    version=${spec##*@}
    case $version in 999.*) echo "npm error code ETARGET" >&2; exit 1 ;; esac
    mkdir -p package/bin
    # Code of the package that must never run.
    echo 'require("fs").writeFileSync(process.env.RAN_MARK, "ran")' >package/index.js
    node -e 'const fs = require("fs"), zlib = require("zlib");
      fs.writeFileSync("package/bin/chromium.br", zlib.brotliCompressSync(process.argv[1]));' \
      "$FAKE_BROWSER $version"
    tar -czf "sparticuz-chromium-$version.tgz" package
    rm -rf package
    echo "sparticuz-chromium-$version.tgz"
    ;;
  *) exit 2 ;;
esac
EOF
chmod +x "$work/bin/npm"
export PATH="$work/bin:$PATH" CHROMIUM_BUILDS_CACHE="$work/cache" RAN_MARK="$work/ran"
export FAKE_BROWSER='#!/bin/sh
echo stand-in'
unset CI
builds() { bash "$src/scripts/chromium-builds" "$@"; }

# The newest release of each major from 110 on, in numeric order; pre-releases left out.
export FAKE_VERSIONS='["99.0.0","109.0.1","110.0.0","110.0.1","112.0.2","112.0.10",
  "121.0.0","131.0.0-beta.1","131.0.1","1000.0.0-rc.1"]'
expect_eq list "110.0.1 112.0.10 121.0.0 131.0.1" "$(builds list | paste -sd' ')"
# The oldest, the one nearest the middle major (120.5: 121) and the newest.
expect_eq pick "110.0.1 121.0.0 131.0.1" "$(builds pick | paste -sd' ')"
expect_eq "pick of one" "110.0.1" "$(FAKE_VERSIONS='["110.0.1"]' builds pick | paste -sd' ')"

# Installed: the unpacked browser, executable, and nothing of the package run.
out=$(builds install 112.0.10 2>/dev/null) || fail "install 112.0.10 failed"
expect_eq "install's line" "112.0.10 $work/cache/112.0.10/chromium" "$out"
[ -x "$work/cache/112.0.10/chromium" ] || fail "the browser is not executable"
expect_eq "the browser" "stand-in 112.0.10" "$("$work/cache/112.0.10/chromium" 2>&1)"
[ ! -e "$RAN_MARK" ] || fail "the package's code ran"
expect_eq "the cache holds" "112.0.10" "$(ls -A "$work/cache")"
# Once: a second install fetches nothing.
out=$(FAKE_BROWSER=changed builds install 112.0.10 2>&1)
expect_eq "second install" "112.0.10 $work/cache/112.0.10/chromium" "$out"

# A version that cannot be fetched fails and leaves nothing behind.
if builds install 999.0.0 >"$work/out" 2>"$work/err"; then fail "install 999.0.0 passed"; fi
grep -q "npm pack @sparticuz/chromium@999.0.0 failed" "$work/err" || fail "no reason: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "install 999.0.0 printed a path: $(cat "$work/out")"
expect_eq "the cache after a failure" "112.0.10" "$(ls -A "$work/cache")"

# No registry: a CI run fails and says why; elsewhere the cached builds serve, with a warning.
unset FAKE_VERSIONS
if CI=true builds pick >"$work/out" 2>"$work/err"; then fail "CI pick without a registry passed"; fi
grep -q "npm view @sparticuz/chromium failed: npm error code ECONNREFUSED" "$work/err" ||
  fail "CI pick without a registry: $(cat "$work/err")"
expect_eq "pick from the cache" "112.0.10" "$(builds pick 2>"$work/err")"
grep -q "using the cached builds" "$work/err" || fail "no warning: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "chromium-builds: all checks passed"
