# Sourced by the benchmark scripts: the fixture marketplace and one headless Chromium, both
# under $work, stopped on exit (and $work removed). Needs build, work and chromium_bin;
# start_peers sets origin and cdp.
fixture_pid=
chromium_pid=
stop_peers() {
  for pid in $chromium_pid $fixture_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $chromium_pid $fixture_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_peers EXIT
trap 'exit 130' INT TERM

start_peers() {
  "$build/fixture/fixture_server" >"$work/fixture.out" 2>"$work/fixture.err" &
  fixture_pid=$!
  for _ in $(seq 100); do [ -s "$work/fixture.out" ] && break; sleep 0.05; done
  origin=$(head -n1 "$work/fixture.out")
  [ -n "$origin" ] || { echo "fixture_server did not start" >&2; exit 1; }

  local flags=(--headless --disable-gpu --no-first-run --no-default-browser-check
               --disable-background-networking --disable-component-update --disable-sync
               --user-data-dir="$work/profile" --remote-debugging-port=0)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  "$chromium_bin" "${flags[@]}" about:blank >"$work/chromium.log" 2>&1 &
  chromium_pid=$!
  for _ in $(seq 300); do [ -s "$work/profile/DevToolsActivePort" ] && break; sleep 0.05; done
  local port
  port=$(head -n1 "$work/profile/DevToolsActivePort" 2>/dev/null || true)
  [ -n "$port" ] || { echo "Chromium did not open its DevTools port" >&2; exit 1; }
  cdp="http://127.0.0.1:$port"
}
