// Compares the look of two builds screenshot by screenshot, for a change that must not move a
// pixel (a style sheet reorganised, a rule moved between sheets). Both builds serve the same
// sandbox host at once (look_pair.py), so keys, clients and figures are the same on both.
//
//   cd tests/browser && npm ci
//   node look_compare.mjs BIN_A BIN_B [OUT_DIR]
//
// BIN_A and BIN_B are two built awg_corvane executables (each carries its own page tree). Every
// theme and mode (dark, light, auto under a dark and a light system) is shot at 360, 390 and
// 1280 px: the setup wizard, the dashboard, a client's detail dialog (top and scrolled to its
// end), the settings and create dialogs, the full-screen QR, both toasts, a hovered row and a
// lost server. A pair that differs is written to OUT_DIR (default build/look-compare) as
// <shot>.a.png and <shot>.b.png with its count of differing pixels; the exit status is 1 then.
// LOOK_ONLY=glass-dark limits the run to the looks whose name contains it.
//
// What is compared is the look at rest: transitions and the sheets' entry animation are
// switched off on both sides, and infinite animations stand at their start.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, decodePNG, repoRoot, animationsDone, viewports, openMoreMenu } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [binA, binB, outArg] = process.argv.slice(2);
if (!binA || !binB) {
  console.error('usage: node look_compare.mjs BIN_A BIN_B [OUT_DIR]');
  process.exit(2);
}
const outDir = outArg || path.join(repoRoot, 'build', 'look-compare');

const lookName = (look) => look.theme + '-' + look.mode + (look.mode === 'auto' ? '-' + look.scheme : '');
// Every theme in every mode, auto under a dark and a light system.
const looks = ['classic', 'glass'].flatMap((theme) => [['dark', 'dark'], ['light', 'dark'], ['auto', 'dark'], ['auto', 'light']]
  .map(([mode, scheme]) => ({ theme, mode, scheme })));
// LOOK_ONLY=glass-dark (a part of a look's name) checks only the looks it names.
const chosen = looks.filter((look) => lookName(look).includes(process.env.LOOK_ONLY || ''));
const phone = viewports.find((v) => v.width === 390);

// The host side: look_pair.py over a fresh or a ready host.
async function startPair(preset) {
  const child = spawn('python3', [path.join(here, 'look_pair.py'), '--preset', preset, binA, binB],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const exited = new Promise((resolve) => child.on('exit', resolve));
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve, reject) => {
    waiting.push(resolve);
    exited.then((code) => reject(new Error('look_pair.py exited with status ' + code)));
  });
  await next();
  return {
    async control(cmd, ...args) {
      child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      const reply = await next();
      if (!reply.ok) throw new Error(cmd + ': ' + reply.error);
      return reply.result;
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

async function openAt(browser, url, look, size, now) {
  const context = await browser.newContext({
    viewport: { width: size.width, height: size.height }, deviceScaleFactor: size.scale,
    colorScheme: look.scheme, reducedMotion: 'no-preference', locale: 'en-GB', timezoneId: 'UTC', bypassCSP: true,
  });
  const page = await context.newPage();
  // Without motion into place: a layer scaled by an animation or a transition (a sheet popping
  // up, a pressed row) can keep the raster of an in-between frame, a pixel or two off its
  // resting look. What comes into place is the same at rest.
  await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { transition: none !important; } .sheet { animation: none !important; }';
    document.head.append(style);
  }));
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
  await page.goto(url + '/');
  return page;
}

// Runs journey(page, shot) on build A's page, then the same on build B's, and compares the shots
// of the same name. (Shooting the two pages in turn would not do: the page shot first after the
// other can come out a pixel apart.)
async function compareJourney(browser, urls, look, size, journey, results) {
  const prefix = lookName(look) + '-' + size.width + '-';
  // One instant for both pages, so that "12 s ago" reads the same on both builds.
  const now = Math.floor(Date.now() / 1000) * 1000;
  const shots = [];
  for (const url of urls) {
    const page = await openAt(browser, url, look, size, now);
    const taken = new Map();
    try {
      await journey(page, async (name, opts = {}) => taken.set(name, await settledShot(page, opts)));
    } finally {
      await page.context().close();
    }
    shots.push(taken);
  }
  for (const [name, a] of shots[0]) {
    const b = shots[1].get(name);
    const differing = a.equals(b) ? 0 : await pixelsApart(a, b);
    results.push({ name: prefix + name, differing });
    if (differing) {
      mkdirSync(outDir, { recursive: true });
      writeFileSync(path.join(outDir, prefix + name + '.a.png'), a);
      writeFileSync(path.join(outDir, prefix + name + '.b.png'), b);
    }
    console.log((differing ? 'DIFFERS ' + differing + ' px  ' : 'same  ') + prefix + name);
  }
}

// A screenshot once two in a row come out the same (or the last of five), after every finite
// animation has run, with the infinite ones (the drifting backdrop, the pulse) held at their
// start. The page's animation clock stands still meanwhile, so that one starting during the
// shot (a row a full-page shot brings into view) stands at its start too.
async function settledShot(page, opts) {
  await page.evaluate(async () => {
    const all = document.getAnimations();
    await Promise.all(all.filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => null)));
    for (const a of all.filter((a) => a.effect.getTiming().iterations === Infinity)) {
      a.pause();
      a.currentTime = 0;
    }
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Animation.enable');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
  try {
    const take = () => page.screenshot({ caret: 'hide', ...opts });
    let last = await take();
    for (let i = 0; i < 4; i++) {
      const next = await take();
      if (next.equals(last)) break;
      last = next;
    }
    return last;
  } finally {
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
    await cdp.detach();
  }
}

// Pixels whose colour differs (every pixel when the sizes differ).
async function pixelsApart(a, b) {
  const [pa, pb] = [await decodePNG(a), await decodePNG(b)];
  if (pa.width !== pb.width || pa.height !== pb.height) return Math.max(pa.width * pa.height, pb.width * pb.height);
  let n = 0;
  for (let y = 0; y < pa.height; y++) {
    for (let x = 0; x < pa.width; x++) {
      if (pa.rgb(x, y).join() !== pb.rgb(x, y).join()) n++;
    }
  }
  return n;
}

const unhover = (page) => page.mouse.move(0, 0);

// The setup wizard before anything is installed (fresh), and after (deps) with a refused field.
const setupShots = (preset) => async (browser, pair, results) => {
  for (const look of chosen) {
    const urls = await pair.control('serve', look.theme, look.mode);
    for (const size of viewports) {
      await compareJourney(browser, urls, look, size, async (p, shot) => {
        await p.waitForSelector('#setup:not(.hidden)');
        await shot('setup-' + preset, { fullPage: true });
        if (preset === 'fresh') return;
        await p.fill('#initForm [name=port]', '99999');
        await p.click('#initForm [type=submit]');
        await p.waitForFunction(() => !initMsg.classList.contains('hidden'));
        await p.evaluate(() => document.getElementById('toast').classList.add('hidden'));
        await unhover(p);
        await shot('setup-refused');
      }, results);
    }
  }
};

async function seed(pair) {
  await pair.control('serve', 'classic', 'dark');
  for (const n of ['phone', 'laptop', 'tablet', 'grandma_ipad']) await pair.control('cli', 'create', n);
  await pair.control('comment', '2', 'Work laptop, home office');
  await pair.control('cli', 'disable', '4');
}

// The handshakes again before each page pair, so that the phone stays online (a handshake
// counts for 150 s) however long the run takes.
async function handshakes(pair) {
  await pair.control('peer', 'phone', 12, 812 * 1024 * 1024, 96 * 1024 * 1024);
  await pair.control('peer', 'laptop', 3 * 3600, 3 * 1024 ** 3, 240 * 1024 * 1024);
}

const closeDialog = async (p) => {
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => !document.querySelector('.modal:not(.hidden)'));
  await unhover(p);
};
const rowsShown = (p) => p.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 4);

const dashboard = (size) => async (p, shot) => {
  await rowsShown(p);
  await shot('dashboard', { fullPage: true });
  await p.click('#clientList .row');
  await p.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
  await shot('detail');
  await p.evaluate(() => { const s = document.querySelector('#detailModal .sheet'); s.scrollTop = s.scrollHeight; });
  await shot('detail-end');
  if (size.width === 390) {
    await p.click('#dQRZoom');
    await p.waitForFunction(() => qrFullImg.complete && qrFullImg.naturalWidth > 0);
    await shot('qr-full');
    await p.keyboard.press('Escape');
  }
  await closeDialog(p);
  await openMoreMenu(p);
  await p.click('#settingsBtn');
  await shot('settings');
  await closeDialog(p);
  await p.click('#createBtn');
  // Typed once the sheet stands still: a field scrolled into view mid-slide lands elsewhere.
  await animationsDone(p);
  await p.fill('#createForm [name=name]', 'Bob laptop (2)');
  await shot('create');
  await closeDialog(p);
  if (size.width === 390) {
    await p.evaluate(() => toast('Client created', 'ok'));
    await shot('toast-ok');
    await p.evaluate(() => toast('Cannot reach the server', 'err'));
    await shot('toast-err');
  }
  if (size.width === 1280) {
    await p.hover('#clientList .row >> nth=1');
    await shot('row-hover');
    await p.hover('#syncBtn');
    await shot('button-hover');
  }
};

async function readyShots(browser, pair, results) {
  await seed(pair);
  for (const look of chosen) {
    const urls = await pair.control('serve', look.theme, look.mode);
    for (const size of viewports) {
      await handshakes(pair);
      await compareJourney(browser, urls, look, size, dashboard(size), results);
    }
    // The server gone: the banner over the dimmed figures.
    await handshakes(pair);
    await compareJourney(browser, urls, look, phone, async (p, shot) => {
      await rowsShown(p);
      await pair.control('stop');
      await p.click('#refreshBtn');
      await p.waitForFunction(() => !connLost.classList.contains('hidden') && refreshing === null);
      await p.evaluate(() => document.getElementById('toast').classList.add('hidden'));
      await unhover(p);
      await shot('lost');
      // Both servers back for the next page (compareJourney reads urls as it goes).
      urls.splice(0, 2, ...await pair.control('serve', look.theme, look.mode));
    }, results);
  }
}

const browser = await launchBrowser(['--run-all-compositor-stages-before-draw', '--disable-partial-raster']);
const results = [];
try {
  for (const [preset, shots] of [['fresh', setupShots('fresh')], ['deps', setupShots('deps')], ['ready', readyShots]]) {
    const pair = await startPair(preset);
    try {
      await shots(browser, pair, results);
    } finally {
      await pair.close();
    }
  }
} finally {
  await browser.close();
}
const apart = results.filter((r) => r.differing);
console.log(results.length + ' screenshots compared, ' + (results.length - apart.length) + ' identical, ' + apart.length + ' differing'
  + (apart.length ? ' (written to ' + outDir + ')' : ''));
process.exit(apart.length ? 1 : 0);
