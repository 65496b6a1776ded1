// Times the page's renderClients in headless Chromium against a running server: on the first
// paint of the list and on a refresh whose data did not change, and counts the DOM mutations
// that refresh makes. Prints one JSON object.
//
// Usage: node page.mjs URL [LOADS]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The browser tests' node_modules serve here too (scripts/bench runs npm ci there).
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const url = process.argv[2];
const loads = Number(process.argv[3] || 5);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// Installed in the page before its first list arrives: every renderClients call records the
// time of the call itself and of the call plus the style and layout it leaves to the browser.
function instrument() {
  const original = window.renderClients;
  window.benchTimes = [];
  window.renderClients = function (list) {
    const t0 = performance.now();
    original(list);
    const t1 = performance.now();
    void document.body.offsetHeight;
    const t2 = performance.now();
    window.benchTimes.push({ clients: Array.isArray(list) ? list.length : 0, script: t1 - t0, layout: t2 - t0 });
  };
}

// An unchanged refresh: the same two requests and renders as the 10 s timer's, watched by a
// MutationObserver over the whole document.
async function unchangedRefresh() {
  let count = 0;
  const seen = [];
  const note = (records) => {
    count += records.length;
    for (const r of records.slice(0, 5 - seen.length)) {
      const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      seen.push(r.type + ' ' + (t ? t.tagName.toLowerCase() + (t.id ? '#' + t.id : t.className ? '.' + t.className : '') : '?') +
        (r.attributeName ? ' @' + r.attributeName : ''));
    }
  };
  const mo = new MutationObserver(note);
  mo.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  await refreshAll();
  note(mo.takeRecords());
  mo.disconnect();
  return { mutations: count, examples: seen };
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-sandbox'],
});
// What the page costs on the wire: the bytes received (headers and body, as Chromium counts them)
// for every request of a first load in a fresh profile, then for a reload with nothing changed,
// whose files the browser revalidates. The API's JSON is left out: it is data, not the page.
// locale: the browser's language, which picks the page's (its catalogue is one more file).
async function transfer(locale) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  let bytes = {};
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, { url: e.response.url, status: e.response.status }));
  cdp.on('Network.loadingFinished', (e) => {
    const r = urls.get(e.requestId);
    if (!r || r.url.startsWith('data:') || new URL(r.url).pathname.startsWith('/api/')) return;
    bytes[new URL(r.url).pathname] = { bytes: e.encodedDataLength, status: r.status };
  });
  const settle = async () => { await page.waitForLoadState('networkidle'); await page.waitForTimeout(200); };
  await page.goto(url + '/', { waitUntil: 'load' });
  await settle();
  const first = bytes;
  bytes = {};
  await page.reload({ waitUntil: 'load' });
  await settle();
  const reload = bytes;
  await context.close();
  const sum = (m) => Object.values(m).reduce((a, r) => a + r.bytes, 0);
  return { first_bytes: sum(first), reload_bytes: sum(reload), first, reload };
}

const runs = [];
let wire;
try {
  wire = await transfer('en-US');
  // The first load in each other language the page speaks.
  wire.languages = {};
  for (const locale of ['ru-RU', 'fa-IR', 'zh-CN']) {
    const w = await transfer(locale);
    wire.languages[locale] = { first_bytes: w.first_bytes, first: w.first };
  }
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: 'dark' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // Hold the first client list until the page is instrumented.
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route('**/api/clients', async (route) => { await gate; await route.continue(); });
    await page.goto(url + '/', { waitUntil: 'load' });
    await page.evaluate(instrument);
    release();
    await page.waitForFunction(() => window.benchTimes.length >= 1, null, { timeout: 30000 });
    await page.unroute('**/api/clients');
    // Let the rows' entry animations end before watching for mutations.
    await page.waitForTimeout(1500);
    const refresh = await page.evaluate(unchangedRefresh);
    // The list alone painted again from empty, on a page whose other parts are laid out.
    await page.evaluate(() => {
      const list = clientsCache;
      ui.clientList.replaceChildren();
      rows.clear();
      void document.body.offsetHeight;
      window.renderClients(list);
    });
    const times = await page.evaluate(() => window.benchTimes);
    const rows = await page.evaluate(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length);
    // An unchanged list comes back as a 304, which paints nothing: no call to time then.
    const none = { clients: 0, script: 0, layout: 0 };
    runs.push({ first: times[0], refresh: times.length > 2 ? times[1] : none, again: times.at(-1), rows,
      mutations: refresh.mutations, examples: refresh.examples, problems });
    await context.close();
  }
} finally {
  await browser.close();
}
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
console.log(JSON.stringify({
  loads,
  wire,
  clients: runs[0].first.clients,
  rows: runs[0].rows,
  first_script_ms: median(runs.map((r) => r.first.script)),
  first_layout_ms: median(runs.map((r) => r.first.layout)),
  refresh_script_ms: median(runs.map((r) => r.refresh.script)),
  refresh_layout_ms: median(runs.map((r) => r.refresh.layout)),
  again_script_ms: median(runs.map((r) => r.again.script)),
  again_layout_ms: median(runs.map((r) => r.again.layout)),
  refresh_mutations_max: Math.max(...runs.map((r) => r.mutations)),
  mutation_examples: runs.flatMap((r) => r.examples).slice(0, 5),
  problems: runs.flatMap((r) => r.problems),
  runs,
}));
