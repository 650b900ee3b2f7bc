#!/usr/bin/env node
// The attach workload through Playwright, for comparison with the C++ attach_bench.
//   node attach_bench.js --cdp URL --mode full|bare --timeout-ms N [--page URL]
// Prints one JSON line with the same fields as attach_bench. Every t_* is the duration of
// that step in monotonic milliseconds, except t_capture (from navigation start to the
// request event) and t_total (the whole run, loading the library included).
'use strict';

const t_start = performance.now();
const { chromium } = require('playwright-core');
const t_loaded = performance.now();

function parseArgs(argv) {
  const out = { mode: 'full', timeoutMs: 30000, page: '', cdp: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if (v === undefined) throw new Error(`missing value for ${a}`);
    if (a === '--cdp') out.cdp = v;
    else if (a === '--mode') out.mode = v;
    else if (a === '--page') out.page = v;
    else if (a === '--timeout-ms') out.timeoutMs = Number(v);
    else throw new Error(`unknown option ${a}`);
    i++;
  }
  if (!out.cdp) throw new Error('--cdp is required');
  if (out.mode !== 'full' && out.mode !== 'bare') throw new Error('--mode is full or bare');
  if (out.mode === 'full' && !out.page) throw new Error('--page is required in full mode');
  if (!Number.isFinite(out.timeoutMs) || out.timeoutMs <= 0) throw new Error('bad --timeout-ms');
  return out;
}

const round = (ms) => Math.round(ms * 1000) / 1000;

function summarizeState(state) {
  const cookies = state.cookies || [];
  return {
    cookies: cookies.length,
    has_at_main: cookies.some((c) => c.name === 'at-main'),
    has_sso_state: cookies.some((c) => c.name === 'sso-state-main'),
    origins: (state.origins || []).map((o) => ({
      origin: o.origin,
      keys: (o.localStorage || []).map((e) => e.name),
    })),
  };
}

async function full(opts, out, mark) {
  const browser = await chromium.connectOverCDP(opts.cdp, { timeout: opts.timeoutMs });
  out.t_connect = mark();
  try {
    const context = browser.contexts()[0];
    const page = await context.newPage();
    out.t_newpage = mark();

    let resolveCapture;
    const captured = new Promise((resolve) => { resolveCapture = resolve; });
    let captureAt = 0;
    out.n_request_events = 0;
    page.on('request', (request) => {
      out.n_request_events++;
      if (out.capture || !request.url().includes('/rufus/cl/streaming')) return;
      captureAt = performance.now();
      out.capture = {
        url: request.url(),
        method: request.method(),
        headers: request.headers(),
        post_data: request.postData(),
        post_source: 'event',
      };
      resolveCapture();
    });

    const navStart = performance.now();
    await page.goto(opts.page, { waitUntil: 'domcontentloaded', timeout: opts.timeoutMs });
    out.t_goto = mark();

    let timer;
    const timedOut = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no streaming request within the time-out')),
                         opts.timeoutMs);
    });
    try {
      await Promise.race([captured, timedOut]);
    } finally {
      clearTimeout(timer);
    }
    out.t_capture = round(captureAt - navStart);
    mark();

    out.state = summarizeState(await context.storageState());
    out.t_state = mark();

    await page.close();
    out.t_close = mark();
  } finally {
    await browser.close();
    out.t_disconnect = mark();
  }
}

async function bare(opts, out, mark) {
  const browser = await chromium.connectOverCDP(opts.cdp, { timeout: opts.timeoutMs });
  out.t_connect = mark();
  try {
    out.n_pages = browser.contexts().reduce((n, c) => n + c.pages().length, 0);
    out.t_list = mark();
  } finally {
    await browser.close();
    out.t_disconnect = mark();
  }
}

async function main() {
  const out = {
    client: 'playwright',
    ok: false,
    error: null,
    t_load: round(t_loaded - t_start),
  };
  let last = performance.now();
  const mark = () => {
    const now = performance.now();
    const d = round(now - last);
    last = now;
    return d;
  };
  let code = 0;
  try {
    const opts = parseArgs(process.argv.slice(2));
    out.mode = opts.mode;
    if (opts.mode === 'full') await full(opts, out, mark);
    else await bare(opts, out, mark);
    out.ok = true;
  } catch (e) {
    out.error = String((e && e.message) || e).split('\n')[0];
    code = 1;
  }
  out.t_total = round(performance.now() - t_start);
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exitCode = code;
}

main();
