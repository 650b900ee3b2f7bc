// Usage: node compare_storage_state.mjs STATE_FILE CDP_URL
// Attaches Playwright to the browser at CDP_URL, reloads its pages (Playwright reads the local
// storage only of documents committed while it is attached), takes Playwright's own
// storageState() of the first context and compares it with STATE_FILE. Prints one JSON line,
// {same, differences, playwright}, with lone surrogates written as U+DXXX. Cookies and items
// are compared as sets: their order is the browser's, and it differs between versions.
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [stateFile, cdpUrl] = process.argv.slice(2);
const ours = JSON.parse(readFileSync(stateFile, 'utf8'));

const browser = await chromium.connectOverCDP(cdpUrl, { timeout: 60000 });
let theirs;
try {
  const context = browser.contexts()[0];
  await Promise.all(context.pages().map(
      (p) => p.reload({ waitUntil: 'domcontentloaded', timeout: 60000 }).catch(() => {})));
  theirs = await context.storageState();
} finally {
  // Only the connection: the browser belongs to the test.
  await browser.close();
}

const cookieKey = (c) => JSON.stringify([c.name, c.value, c.domain, c.path, c.httpOnly, c.secure,
                                         c.sameSite, Math.round(c.expires)]);
// Items as [name, value] pairs in a fixed order. Lone surrogates survive as they are:
// JSON.stringify writes them as \u escapes.
const byText = (x, y) => {
  const [a, b] = [JSON.stringify(x), JSON.stringify(y)];
  return a < b ? -1 : a > b ? 1 : 0;
};
const origins = (s) => Object.fromEntries(s.origins.map(
    (o) => [o.origin, o.localStorage.map((i) => [i.name, i.value]).sort(byText)]));

const differences = [];
const mine = new Set(ours.cookies.map(cookieKey));
const pw = new Set(theirs.cookies.map(cookieKey));
for (const c of pw) if (!mine.has(c)) differences.push({ cookieOnlyInPlaywright: c });
for (const c of mine) if (!pw.has(c)) differences.push({ cookieOnlyInOurs: c });
const a = origins(ours);
const b = origins(theirs);
for (const o of new Set([...Object.keys(a), ...Object.keys(b)])) {
  if (JSON.stringify(a[o] ?? null) !== JSON.stringify(b[o] ?? null)) {
    differences.push({ origin: o, ours: a[o] ?? null, playwright: b[o] ?? null });
  }
}
// Lone surrogates as plain text (U+D83D), so that any JSON reader takes the line.
const line = JSON.stringify({ same: differences.length === 0, differences, playwright: theirs });
console.log(line.replace(/\\u(d[89a-f][0-9a-f]{2})/gi, 'U+$1'));
