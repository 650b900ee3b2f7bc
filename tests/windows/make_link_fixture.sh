#!/usr/bin/env bash
# Prepares, under $1, the host symbolic links that the Windows profile-removal test reads
# (tests/windows/profile_links_test.cpp): Wine shows them as reparse points.
set -euo pipefail
base=$1
rm -rf "$base"
mkdir -p "$base/outside"
echo keep >"$base/outside/keep.txt"
inner="$base/inner-home/.mervik/chrome-profiles/amazon-rufus-9222"
mkdir -p "$inner/Default"
echo cookies >"$inner/Default/Cookies"
ln -s "$base/outside" "$inner/Default/out"
mkdir -p "$base/place-home/.mervik/chrome-profiles"
ln -s "$base/outside" "$base/place-home/.mervik/chrome-profiles/amazon-rufus-9222"
mkdir -p "$base/inside-home/.mervik/chrome-profiles/other"
ln -s "$base/inside-home/.mervik/chrome-profiles/other" \
  "$base/inside-home/.mervik/chrome-profiles/amazon-rufus-9222"
