// Usage: node check_storage_state.mjs STATE_FILE CHROMIUM ORIGIN
// Creates a Playwright context from STATE_FILE on CHROMIUM and prints, as one JSON line,
// the context's cookies and the "fixture-session" local-storage item as a page on ORIGIN
// sees it.
import { chromium } from 'playwright-core';

const [stateFile, executablePath, origin] = process.argv.slice(2);
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath, args, headless: true, timeout: 60000 });
try {
  const context = await browser.newContext({ storageState: stateFile });
  const cookies = await context.cookies();
  const page = await context.newPage();
  // A path the fixture does not know: a document on the origin that writes no storage.
  await page.goto(origin + '/interop-probe', { waitUntil: 'domcontentloaded' });
  const session = await page.evaluate(() => localStorage.getItem('fixture-session'));
  // Items with lone surrogates, in their JSON form (escapes), so that any reader takes them.
  const odd = await page.evaluate(() => JSON.stringify([localStorage.getItem('odd-value'),
                                                        localStorage.getItem('odd-key-\udc00')]));
  console.log(JSON.stringify({
    cookies: cookies.map((c) => ({ name: c.name, value: c.value, httpOnly: c.httpOnly })),
    session,
    odd,
  }));
} finally {
  await browser.close();
}
