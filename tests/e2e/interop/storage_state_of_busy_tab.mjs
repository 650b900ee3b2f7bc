// Usage: node storage_state_of_busy_tab.mjs CDP_URL URL_PART
// Attaches Playwright to the browser at CDP_URL ("attached" on stderr), waits until a tab of
// the first context commits a document whose URL holds URL_PART and is past its
// DOMContentLoaded (and so busy), then takes Playwright's own storageState() of that
// context ("reading" on stderr just before). Prints one JSON line:
// {failed, error} when storageState() failed, else {failed, origins} (the origins' names).
import { chromium } from 'playwright-core';

const [cdpUrl, urlPart] = process.argv.slice(2);
const browser = await chromium.connectOverCDP(cdpUrl, { timeout: 60000 });
const context = browser.contexts()[0];
const committed = new Promise((resolve) => {
  const watch = (page) => page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame() && frame.url().includes(urlPart)) resolve(frame);
  });
  context.pages().forEach(watch);
  context.on('page', watch);
});
console.error('attached');
const frame = await committed;
// The tab turns busy right after its DOMContentLoaded: read only once it is.
await frame.waitForLoadState('domcontentloaded', { timeout: 60000 });
await new Promise((resolve) => setTimeout(resolve, 500));
console.error('reading');
let line;
try {
  const state = await context.storageState();
  line = { failed: false, origins: state.origins.map((o) => o.origin) };
} catch (e) {
  line = { failed: true, error: String(e.message).split('\n')[0] };
}
console.log(JSON.stringify(line));
// Only the connection, if it is still there: the browser belongs to the test.
await browser.close().catch(() => {});
