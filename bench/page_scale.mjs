// The page against a server of many clients, in headless Chromium at 1280 x 900: the first paint
// of the list from the start of the navigation, at full speed and with the CPU slowed 4x through
// CDP; the rows in the page; the DOM mutations of an unchanged refresh; a search over every
// client; the long tasks (over 50 ms) while the list is scrolled from top to bottom. Prints one
// JSON object; the figures are medians over RUNS loads.
//
// Usage: node page_scale.mjs URL [RUNS]
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const url = process.argv[2];
const runs = Number(process.argv[3] || 3);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// Installed before the page's own script: the moment the first client row is in the page, taken
// at the next frame, when it is painted.
function watchFirstRows() {
  window.benchFirstRows = 0;
  const mo = new MutationObserver(() => {
    if (window.benchFirstRows || !document.querySelector('#clientList .row:not(.skeleton)')) return;
    mo.disconnect();
    requestAnimationFrame(() => { window.benchFirstRows = performance.now(); });
  });
  mo.observe(document, { subtree: true, childList: true });
  window.benchLongTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.benchLongTasks.push(e.duration);
  }).observe({ type: 'longtask' });
}

// A refresh with the page's clock held, so that "12s ago" does not become "13s ago" meanwhile:
// what it changes comes from the data alone.
async function unchangedRefresh() {
  const now = Date.now();
  const realNow = Date.now;
  Date.now = () => now;
  let n = 0;
  const o = new MutationObserver((list) => { n += list.length; });
  o.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  try {
    await refreshAll();
  } finally {
    Date.now = realNow;
  }
  n += o.takeRecords().length;
  o.disconnect();
  return n;
}

function searchOnce(query) {
  const t0 = performance.now();
  ui.clientSearch.value = query;
  ui.clientSearch.dispatchEvent(new Event('input'));
  void document.body.offsetHeight;
  return performance.now() - t0;
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-sandbox'],
});

async function load(rate) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const cdp = await context.newCDPSession(page);
  if (rate > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  await page.addInitScript(watchFirstRows);
  await page.goto(url + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.benchFirstRows > 0, null, { timeout: 60000 });
  const r = await page.evaluate(() => ({ first: window.benchFirstRows, clients: clientsCache.length,
    rows: document.querySelectorAll('#clientList .row').length }));
  await page.waitForTimeout(1500);
  const statuses = [];
  const onList = (res) => { if (new URL(res.url()).pathname === '/api/clients') statuses.push(res.status()); };
  page.on('response', onList);
  r.mutations = await page.evaluate(unchangedRefresh);
  page.off('response', onList);
  r.listStatus = statuses.join(' ');
  r.search = await page.evaluate(searchOnce, 'client0999');
  r.searchBack = await page.evaluate(searchOnce, '');
  // Scrolled from top to bottom by the wheel, a screen at a time, as a person flicks through.
  await page.evaluate(() => { window.benchLongTasks = []; });
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  for (let y = 0; y < height; y += 900) {
    await page.mouse.move(800, 500);
    await page.mouse.wheel(0, 900);
    await page.waitForTimeout(20);
  }
  await page.waitForTimeout(200);
  const tasks = await page.evaluate(() => window.benchLongTasks);
  r.scrollSteps = Math.ceil(height / 900);
  r.longTasks = tasks.length;
  r.longestTask = tasks.length ? Math.max(...tasks) : 0;
  r.rowsAtEnd = await page.evaluate(() => document.querySelectorAll('#clientList .row').length);
  r.problems = problems;
  await context.close();
  return r;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const out = {};
try {
  for (const rate of [1, 4]) {
    const all = [];
    for (let i = 0; i < runs; i++) all.push(await load(rate));
    out['cpu' + rate] = {
      clients: all[0].clients, first_ms: median(all.map((r) => r.first)), rows: Math.max(...all.map((r) => r.rows)),
      rows_at_end: Math.max(...all.map((r) => r.rowsAtEnd)), mutations: Math.max(...all.map((r) => r.mutations)),
      list_status: all.map((r) => r.listStatus).join(', '),
      search_ms: median(all.map((r) => r.search)), search_back_ms: median(all.map((r) => r.searchBack)),
      scroll_steps: all[0].scrollSteps, long_tasks: Math.max(...all.map((r) => r.longTasks)),
      longest_task_ms: Math.max(...all.map((r) => r.longestTask)), problems: all.flatMap((r) => r.problems), runs: all,
    };
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
