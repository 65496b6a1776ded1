// Fixtures for the browser journeys: the server under test, Debian's chromium, and a page
// that records every request leaving the server's origin.
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
// The page tree the build serves (build/webroot/<theme folder>/), as compiled into the tool.
export const webRoot = process.env.AWG_WEBROOT || (process.env.AWG_CORVANE_BIN
  ? path.join(path.dirname(path.resolve(process.env.AWG_CORVANE_BIN)), 'webroot') : path.join(repoRoot, 'build', 'webroot'));
export const screenshotDir = path.join(process.env.CORVANE_SCREENSHOTS || path.join(repoRoot, 'build', 'screenshots'));

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium not found on PATH (scripts/setup installs it)');
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-sandbox', ...extraArgs],
  });
}

// Starts serve.py (the real tool in the sandbox, or the mock) and returns its URL and controls.
export async function startServer({ theme = 'classic', mode = 'dark', preset = 'ready' } = {}) {
  const child = spawn('python3', [path.join(here, 'serve.py'), '--theme', theme, '--mode', mode, '--preset', preset], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w(line);
  });
  const nextLine = () => new Promise((resolve, reject) => {
    waiting.push(resolve);
    exited.then((code) => reject(new Error('serve.py exited with status ' + code)));
  });
  const first = JSON.parse(await nextLine());
  let queue = Promise.resolve();
  const control = (cmd, ...args) => {
    const run = queue.then(async () => {
      child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      const reply = JSON.parse(await nextLine());
      if (!reply.ok) throw new Error(cmd + ' ' + args.join(' ') + ': ' + reply.error);
      return reply.result;
    });
    queue = run.catch(() => {});
    return run;
  };
  return {
    url: first.url,
    target: first.target,
    control,
    cli: (...args) => control('cli', ...args),
    peer: (name, age, rx = 0, tx = 0) => control('peer', name, age, rx, tx),
    rawClient: (name) => control('raw-client', name),
    webStop: () => control('web-stop'),
    webStart: () => control('web-start'),
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// A fresh context and page on the server. Requests to any other origin are aborted and kept
// in page.foreign; script errors, alert() calls and content security policy violations are
// kept in page.problems.
export async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 390, height: 844 },
    deviceScaleFactor: opts.scale || 1,
    colorScheme: opts.colorScheme || 'dark',
    reducedMotion: opts.reducedMotion || 'no-preference',
    locale: opts.locale || 'en-GB',
    timezoneId: 'UTC',
    acceptDownloads: true,
    permissions: opts.permissions || [],
  });
  const page = await context.newPage();
  page.foreign = [];
  page.problems = [];
  const origin = new URL(server.url).origin;
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith('data:') || new URL(u).origin === origin) return route.fallback();
    page.foreign.push(u);
    return route.abort();
  });
  page.on('pageerror', (err) => page.problems.push('pageerror: ' + err.message));
  // The server's content security policy must allow everything the page does.
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) page.problems.push('csp: ' + m.text());
  });
  page.on('dialog', async (d) => {
    if (d.type() === 'alert') {
      page.problems.push('alert: ' + d.message());
      await d.dismiss();
    }
  });
  // pause: time stands still after load, so the 10 s refresh never fires unless a test moves it.
  if (opts.clock || opts.pause) await page.clock.install();
  if (opts.beforeLoad) await opts.beforeLoad(page);
  await page.goto(server.url + '/');
  if (opts.pause) await page.clock.pauseAt(Date.now() + 1000);
  return page;
}

// Answers the next confirmation box with OK (true) or Cancel (false), returning its text; fails
// when none comes within 10 s.
export function answerConfirm(page, accept) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      page.off('dialog', onDialog);
      reject(new Error('no confirmation box was shown'));
    }, 10000);
    const onDialog = async (d) => {
      if (d.type() !== 'confirm') return;
      clearTimeout(timer);
      page.off('dialog', onDialog);
      const text = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(text);
    };
    page.on('dialog', onDialog);
  });
}

// The screens the page is looked at on: a phone, a desktop and the narrowest phone.
export const viewports = [
  { width: 390, height: 844, scale: 2 },
  { width: 1280, height: 900, scale: 1 },
  { width: 360, height: 740, scale: 2 },
];

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png'), fullPage: false });
}

// Polls fn in the page until its result deep-equals expected, then asserts (so a failure shows
// the last value seen).
export async function eventually(page, fn, expected, arg, timeout = 8000) {
  const { isDeepStrictEqual } = await import('node:util');
  const assert = (await import('node:assert/strict')).default;
  const deadline = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = await page.evaluate(fn, arg);
    if (isDeepStrictEqual(actual, expected) || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(actual, expected);
}

// Clicks the refresh button and waits until that refresh has painted (the script clears its
// in-progress mark only after painting). A refresh already running may predate what the test
// just changed on the host, so that one is waited out first.
export async function refresh(page) {
  const idle = async () => {
    const deadline = Date.now() + 15000;
    while (await page.evaluate(() => refreshing !== null)) {
      if (Date.now() > deadline) throw new Error('refresh did not finish');
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  await idle();
  await page.click('#refreshBtn');
  await idle();
}

// Lets the page finish the event it is handling (a click handler and what it ran synchronously).
export async function settle(page) {
  await page.evaluate(() => 0);
  await page.evaluate(() => 0);
}

export const rowNames = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#clientList .row:not(.skeleton) .name')].map((n) => n.textContent));

export const isShown = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}, sel);

export const textOf = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);

// The API as the page's origin answers it, for comparing what the page shows.
export async function apiGet(page, path) {
  const r = await page.request.get(new URL(path, page.url()).toString());
  return r.json();
}

export async function closePage(page) {
  const assert = (await import('node:assert/strict')).default;
  assert.deepEqual(page.problems, [], 'script errors, alerts or CSP violations');
  assert.deepEqual(page.foreign, [], 'requests outside the server');
  await page.context().close();
}

// ---- pixels ---------------------------------------------------------------------------------

// Decodes a screenshot (8-bit RGB or RGBA PNG, not interlaced) into {width, height, rgb(x, y)}.
export async function decodePNG(buf) {
  const { inflateSync } = await import('node:zlib');
  let pos = 8;
  let width = 0, height = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
      type = data[9];
    } else if (kind === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : type === 2 ? 3 : 0;
  if (!bpp) throw new Error('unsupported PNG colour type ' + type);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? px[y * stride + i - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? px[(y - 1) * stride + i - bpp] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + i] = v & 255;
    }
  }
  return { width, height, rgb: (x, y) => [px[y * stride + x * bpp], px[y * stride + x * bpp + 1], px[y * stride + x * bpp + 2]] };
}

// WCAG contrast ratio of two [r, g, b] colours (0-255).
export function contrast(a, b) {
  const lum = ([r, g, b]) => [r, g, b].map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((s, c, i) => s + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The lowest contrast between the text colour of each element matching selector and what lies
// right around its letters (within 2 px: the panel, a glow or the backdrop), measured from two
// screenshots, one with the text and one with the text made transparent (its shadow kept).
export async function textContrastFromPixels(page, selector) {
  // Only text that is on top where it stands: not behind a dialog or under an action bar.
  const boxes = await page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((el) => {
    const r = el.getBoundingClientRect();
    if (!r.width || r.top < 0 || r.bottom > innerHeight) return false;
    const onTop = (x, y) => {
      const hit = document.elementFromPoint(x, y);
      return !!hit && el.contains(hit);
    };
    return onTop(r.left + r.width / 2, r.top + r.height / 2) && onTop(r.left + 1, r.top + 1) && onTop(r.right - 1, r.bottom - 1);
  })
    .map((el) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      const b = r.getBoundingClientRect();
      // rgb(r, g, b) in 0-255, or color(srgb r g b) in 0-1 for a mixed colour
      const css = getComputedStyle(el).color;
      const m = css.replace(/^color\(srgb/, '').match(/[\d.]+/g).map(Number).slice(0, 3);
      const color = css.startsWith('color(') ? m.map((v) => Math.round(v * 255)) : m;
      // WCAG's large text: 24 px, or 18.66 px bold
      const px = parseFloat(getComputedStyle(el).fontSize);
      const large = px >= 24 || (px >= 18.66 && Number(getComputedStyle(el).fontWeight) >= 700);
      return { x: Math.floor(b.left), y: Math.floor(b.top), w: Math.ceil(b.width), h: Math.ceil(b.height), color, large, text: el.textContent.trim() };
    }), selector);
  const withText = await decodePNG(await page.screenshot({ scale: 'css' }));
  // Through each element's own style, which the page's content security policy allows.
  const textColour = (sel, on) => page.evaluate(([q, hide]) => {
    for (const el of document.querySelectorAll(q)) {
      if (hide) el.style.setProperty('color', 'transparent', 'important');
      else el.style.removeProperty('color');
    }
  }, [sel, on]);
  await textColour(selector, true);
  const without = await decodePNG(await page.screenshot({ scale: 'css' }));
  await textColour(selector, false);
  const inside = (x, y) => x >= 0 && y >= 0 && x < without.width && y < without.height;
  return boxes.map((b) => {
    const glyph = new Set();
    for (let y = b.y; y < b.y + b.h; y++) {
      for (let x = b.x; x < b.x + b.w; x++) {
        if (!inside(x, y)) continue;
        const p = withText.rgb(x, y), q = without.rgb(x, y);
        if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) > 60) glyph.add(y * 100000 + x);
      }
    }
    let worst = Infinity;
    let at = null;
    for (const key of glyph) {
      const gx = key % 100000, gy = Math.floor(key / 100000);
      for (let dy = -2; dy <= 2; dy++) {
        for (let dx = -2; dx <= 2; dx++) {
          const x = gx + dx, y = gy + dy;
          if (!inside(x, y) || glyph.has(y * 100000 + x)) continue;
          const ratio = contrast(b.color, without.rgb(x, y));
          if (ratio < worst) [worst, at] = [ratio, [x, y, ...without.rgb(x, y)]];
        }
      }
    }
    return { text: b.text, large: b.large, ratio: glyph.size ? Math.round(worst * 100) / 100 : null, at };
  });
}

// ---- shared steps -----------------------------------------------------------------------------

// Runs body with a server of its own (startServer's options), stopped whatever happens.
export async function withServer(opts, body) {
  const server = await startServer(opts);
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

// Opens the page and waits until the dashboard shows its first client rows (or none).
export async function openDashboard(browser, server, opts = {}) {
  const page = await openPage(browser, server, opts);
  await page.waitForSelector('#dashboard:not(.hidden)');
  await page.waitForFunction(() => !document.querySelector('#clientList .skeleton'));
  return page;
}

// Waits until the toast shows text in the style kind.
export async function toastIs(page, text, kind) {
  await eventually(page, () => {
    const t = document.getElementById('toast');
    return { text: t.textContent, cls: t.className };
  }, { text, cls: 'toast ' + kind });
}

export const rowOf = (page, name) => page.locator('#clientList .row', { has: page.locator('.name', { hasText: name }) });

// Waits until every finite animation of the page has run (sheets sliding in, rows rising).
// (An animation cancelled meanwhile counts as done.)
export const animationsDone = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => null))));

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe-core, served by the test from the page's own origin (the page allows no other script), run
// on the whole document; the serious and critical violations, one line each.
export async function axeFindings(page) {
  await page.route((u) => u.pathname === '/__axe.min.js', (r) => r.fulfill({ contentType: 'text/javascript', body: axeSource }));
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ url: '/__axe.min.js' });
  await animationsDone(page);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

// On a phone the server card is a summary: its details, chart and actions open under it. Opens
// them where they are closed (a desktop shows them always).
export async function openServerPanel(page) {
  if (await page.evaluate(() => getComputedStyle(serverToggle).display !== 'none' && serverToggle.getAttribute('aria-expanded') !== 'true')) {
    await page.click('#serverToggle');
  }
}

// Opens the server's menu of rarer actions (Download backup, Server settings).
export async function openMoreMenu(page) {
  await openServerPanel(page);
  if (await page.evaluate(() => moreBtn.getAttribute('aria-expanded') !== 'true')) await page.click('#moreBtn');
}
