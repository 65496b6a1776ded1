// Palettes, the dialog breakpoint and reduced motion, through emulated media and viewports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, closePage, rowNames } from './harness.mjs';

let browser;
const servers = new Map();
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const s of servers.values()) await s.stop();
});

// Servers are shared by the cases of this file, one per theme, mode and preset.
async function server(theme, mode, preset = 'fresh') {
  const key = [theme, mode, preset].join('/');
  if (!servers.has(key)) {
    const s = await startServer({ theme, mode, preset });
    if (preset === 'ready') {
      await s.cli('create', 'phone');
      await s.peer('phone', 5, 1000, 1000);
    }
    servers.set(key, s);
  }
  return servers.get(key);
}

// What the page looks like in colour terms: the html attributes, the palette in effect and
// what a component and a native control actually got from it.
const look = (page) => page.evaluate(() => {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const card = getComputedStyle(document.querySelector('#setup .card'));
  return {
    theme: root.getAttribute('data-theme'),
    variant: root.getAttribute('data-theme-variant'),
    bg: css.getPropertyValue('--bg').trim(),
    accent: css.getPropertyValue('--accent').trim(),
    card: card.backgroundColor,
    text: getComputedStyle(document.body).color,
    scheme: getComputedStyle(document.querySelector('#initForm input')).colorScheme,
  };
});

const classicDark = { variant: null, bg: '#0F172A', accent: '#22C55E', card: 'rgb(23, 32, 51)', text: 'rgb(248, 250, 252)', scheme: 'dark' };
const classicLight = { variant: null, bg: '#F1F5F9', accent: '#117F3A', card: 'rgb(255, 255, 255)', text: 'rgb(15, 23, 42)', scheme: 'light' };
const glass = { variant: 'glass', bg: '#0C0F16', accent: '#38BDF8', card: 'rgba(9, 12, 20, 0.72)', text: 'rgb(248, 250, 252)', scheme: 'dark' };

const paletteCases = [
  { name: 'classic auto on a light system', theme: 'classic', mode: 'auto', system: 'light', want: classicLight },
  { name: 'classic auto on a dark system', theme: 'classic', mode: 'auto', system: 'dark', want: classicDark },
  { name: 'classic light on a dark system', theme: 'classic', mode: 'light', system: 'dark', want: classicLight },
  { name: 'classic dark on a light system', theme: 'classic', mode: 'dark', system: 'light', want: classicDark },
  { name: 'glass dark on a dark system', theme: 'glass', mode: 'dark', system: 'dark', want: glass },
  { name: 'glass light on a light system', theme: 'glass', mode: 'light', system: 'light', want: glass },
  { name: 'glass auto on a light system', theme: 'glass', mode: 'auto', system: 'light', want: glass },
];

test('palette follows data-theme and the system scheme; glass ignores the mode', async () => {
  for (const k of paletteCases) {
    const page = await openPage(browser, await server(k.theme, k.mode), { colorScheme: k.system });
    await page.waitForSelector('#setup:not(.hidden)');
    assert.deepEqual(await look(page), { theme: k.mode, ...k.want }, k.name);
    await closePage(page);
  }
});

test('below 560 px a dialog is a bottom sheet, from 560 px a centred card', async () => {
  for (const theme of ['classic', 'glass']) {
    for (const [width, sheet] of [[390, true], [559, true], [560, false], [1280, false]]) {
      const name = theme + ' at ' + width + ' px';
      const page = await openPage(browser, await server(theme, 'dark', 'ready'), { viewport: { width, height: 800 } });
      await page.waitForFunction(() => document.querySelector('#clientList .row:not(.skeleton)'));
      await page.click('#clientList .row');
      const box = await page.evaluate(async () => {
        const card = document.querySelector('#detailModal .sheet');
        await Promise.all(card.getAnimations().map((a) => a.finished));
        const r = card.getBoundingClientRect();
        const s = getComputedStyle(card);
        return {
          left: Math.round(r.left), right: Math.round(innerWidth - r.right), bottom: Math.round(innerHeight - r.bottom),
          top: parseFloat(s.borderTopLeftRadius), low: parseFloat(s.borderBottomLeftRadius),
        };
      });
      if (sheet) {
        assert.deepEqual({ left: box.left, right: box.right, bottom: box.bottom, low: box.low }, { left: 0, right: 0, bottom: 0, low: 0 }, name);
        assert.ok(box.top > 0, name + ': top corners rounded');
      } else {
        assert.equal(box.left, box.right, name + ': centred');
        assert.ok(box.left >= 16 && box.bottom >= 16, name + ': margin ' + JSON.stringify(box));
        assert.ok(box.low > 0 && box.low === box.top, name + ': all corners rounded');
      }
      await closePage(page);
    }
  }
});

// Holds every request for path until release() is called.
async function hold(page, path) {
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === path, async (route) => {
    await gate;
    await route.continue();
  });
  return () => release();
}

// Animations still running on the element once two frames have passed (a cut animation has ended by then).
const running = (page, sel) => page.evaluate(async (s) => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return document.querySelector(s).getAnimations().filter((a) => a.playState === 'running').length;
}, sel);

test('reduced motion stops the pulse, the spinners, the shimmer and the blobs', async () => {
  for (const theme of ['classic', 'glass']) {
    for (const motion of ['no-preference', 'reduce']) {
      const name = theme + ' ' + motion;
      const moving = motion === 'no-preference';
      const srv = await server(theme, 'dark', 'ready');

      // While the first request hangs, the loading spinner turns.
      let releaseSetup;
      const p = await openPage(browser, srv, {
        reducedMotion: motion,
        beforeLoad: async (pg) => { releaseSetup = await hold(pg, '/api/setup-status'); },
      });
      assert.equal(await running(p, '#loading svg'), moving ? 1 : 0, name + ': loading spinner');
      releaseSetup();
      await p.waitForSelector('#dashboard:not(.hidden)');
      await p.waitForFunction(() => document.querySelector('#clientList .row:not(.skeleton)'));
      assert.deepEqual(await rowNames(p), ['phone']);
      assert.equal(await running(p, '#clientList .dot.online'), moving ? 1 : 0, name + ': online pulse');

      // During a refresh the refresh icon turns, and placeholders shimmer before the first paint.
      const releaseStatus = await hold(p, '/api/status');
      await p.click('#refreshBtn');
      assert.equal(await running(p, '#refreshBtn svg'), moving ? 1 : 0, name + ': refresh spinner');
      releaseStatus();
      await p.waitForFunction(() => refreshing === null);
      assert.equal(await running(p, '#refreshBtn svg'), 0, name + ': spinner stops with the refresh');

      await p.evaluate(() => paintSkeleton());
      const skel = await p.evaluate(() => {
        const s = getComputedStyle(document.querySelector('#clientList .skel'));
        return { shimmer: s.animationName !== 'none', opacity: s.opacity };
      });
      assert.deepEqual(skel, moving ? { shimmer: true, opacity: '1' } : { shimmer: false, opacity: '0.6' }, name + ': skeleton');
      if (theme === 'glass') {
        const blobs = await p.evaluate(() => ['::before', '::after'].map((w) => getComputedStyle(document.body, w).animationName)
          .concat(getComputedStyle(document.documentElement, '::after').animationName));
        assert.deepEqual(blobs, moving ? ['drift1', 'drift2', 'drift3'] : ['none', 'none', 'none'], name + ': blobs');
      }
      await closePage(p);
    }
  }
});

test('each theme serves its own page, style sheet, the shared script and the catalogues', async () => {
  const { readFileSync } = await import('node:fs');
  const { createHash } = await import('node:crypto');
  const { repoRoot, webRoot } = await import('./harness.mjs');
  const { execFileSync } = await import('node:child_process');
  // The build minifies scripts and style sheets with esbuild when it has one, as here.
  let esbuild = '';
  try {
    esbuild = execFileSync('sh', ['-c', 'command -v esbuild'], { encoding: 'utf8' }).trim();
  } catch (e) {
    // none: the files are laid out as they are
  }
  const asBuilt = (text, loader) => esbuild
    ? execFileSync(esbuild, ['--minify', '--charset=utf8', '--log-level=warning', '--loader=' + loader], { input: text, encoding: 'utf8' })
    : text;
  const catalogue = (lang) => readFileSync(`${repoRoot}/src/page/lang/${lang}.json`, 'utf8');
  const short = (lang) => createHash('sha256').update(catalogue(lang)).digest('hex').slice(0, 12);
  // The one script: English and every catalogue's version, then the page's scripts in order.
  const prefix = (built) => built.match(/^'use strict';\nconst i18nEnglish = (\{.*\});\nconst i18nVersions = (\{.*\});\n/);
  const scripts = asBuilt(['i18n.js', 'chart.js', 'clientlist.js', 'app.js', 'sharing.js', 'clientsettings.js'].map((f) => readFileSync(`${repoRoot}/src/page/${f}`, 'utf8')).join(''), 'js');
  const versions = '{ ' + ['en', 'ru', 'fa', 'zh'].map((l) => l + ": '" + short(l) + "', ").join('') + '}';
  const template = readFileSync(`${repoRoot}/src/page/index.html.in`, 'utf8');
  const heads = {
    classic: ['', '#0F172A', 'AmneziaWG Corvane', '%2322C55E'],
    glass: [' data-theme-variant="glass"', '#0C0F16', 'AmneziaWG Corvane · Glass', '%2338BDF8'],
  };
  for (const [theme, dir] of [['classic', 'webui'], ['glass', 'webui_glass']]) {
    const srv = await server(theme, 'auto');
    const src = (name) => readFileSync(`${webRoot}/${dir}/${name}`, 'utf8');
    // The built page is the template with the theme's own head lines and each file's version
    // (the first 12 hex digits of its SHA-256), and nothing else changed.
    const [attrs, colour, title, stroke] = heads[theme];
    const version = (name) => createHash('sha256').update(readFileSync(`${webRoot}/${dir}/${name}`)).digest('hex').slice(0, 12);
    assert.equal(src('index.html'), template.replace('@PAGE_HTML_ATTRS@', attrs).replace('@PAGE_THEME_COLOR@', colour)
      .replace('@PAGE_TITLE@', title).replace('@PAGE_ICON_STROKE@', stroke)
      .replace('@PAGE_VERSION_STYLE_CSS@', version('style.css')).replace('@PAGE_VERSION_APP_JS@', version('app.js')),
      theme + ' built index');
    const head = prefix(src('app.js'));
    assert.ok(head, theme + ' app.js starts with the catalogue');
    assert.equal(src('app.js').slice(head[0].length), scripts, theme + ' built app.js');
    assert.equal(head[2], versions, theme + ' catalogue versions');
    // English carries what the page does not hold as it is; the rest the page learns from itself.
    const english = JSON.parse(catalogue('en'));
    const carried = JSON.parse(head[1]);
    for (const [key, text] of Object.entries(carried)) assert.deepEqual(text, english[key], theme + ' ' + key);
    for (const key of Object.keys(english).filter((k) => !Object.hasOwn(carried, k)))
      assert.ok(template.includes('data-i18n="' + key + '"') || new RegExp('data-i18n-attr="[^"]*:' + key.replace(/\./g, '\\.') + '[ "]').test(template),
        theme + ': ' + key + ' is left out but not held by the page');
    // The other catalogues as they are.
    for (const lang of ['ru', 'fa', 'zh']) assert.equal(src(`lang/${lang}.json`), catalogue(lang), theme + ' ' + lang);
    // The style sheet: the theme's palette, the shared rules, then the glass theme's surfaces.
    const surfaces = theme === 'glass' ? '\n' + readFileSync(`${repoRoot}/src/page/${dir}/surfaces.css`, 'utf8') : '';
    assert.equal(src('style.css'), asBuilt(readFileSync(`${repoRoot}/src/page/${dir}/style.css`, 'utf8') + '\n'
      + readFileSync(`${repoRoot}/src/page/style.css`, 'utf8') + surfaces, 'css'), theme + ' built style.css');
    const get = async (path) => {
      const r = await fetch(srv.url + path);
      return { status: r.status, type: r.headers.get('content-type'), body: await r.text() };
    };
    const page = await get('/');
    assert.equal(page.status, 200, theme);
    assert.equal(page.body, src('index.html').replace('<html lang="en"', '<html lang="en" data-theme="auto"'), theme + ' index');
    const js = await get('/app.js');
    assert.equal(js.body, src('app.js'), theme + ' app.js');
    assert.match(js.type, /javascript/, theme + ' app.js type');
    const ru = await get('/lang/ru.json');
    assert.equal(ru.body, catalogue('ru'), theme + ' ru.json');
    assert.match(ru.type, /^application\/json/, theme + ' ru.json type');
    const css = await get('/style.css');
    assert.equal(css.body, src('style.css'), theme + ' style.css');
    assert.match(css.type, /css/, theme + ' style.css type');
  }
});
