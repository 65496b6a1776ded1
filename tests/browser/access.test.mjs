// The page for every reader: axe-core on each view and dialog in every theme and mode and in
// each language, text contrast over the glass backdrop measured from pixels, the keyboard's way
// in, small phones.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startServer, openPage, closePage, openDashboard, rowOf, animationsDone, textContrastFromPixels, withServer,
  axeFindings,
  openServerPanel, openMoreMenu,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const looks = [
  { theme: 'classic', mode: 'dark', system: 'dark' },
  { theme: 'classic', mode: 'light', system: 'dark' },
  { theme: 'classic', mode: 'auto', system: 'light' },
  { theme: 'classic', mode: 'auto', system: 'dark' },
  { theme: 'glass', mode: 'dark', system: 'dark' },
  { theme: 'glass', mode: 'light', system: 'light' },
  { theme: 'glass', mode: 'auto', system: 'light' },
  // Each other language in both themes, Persian right to left.
  { theme: 'classic', mode: 'dark', system: 'dark', locale: 'ru-RU' },
  { theme: 'glass', mode: 'light', system: 'light', locale: 'ru-RU' },
  { theme: 'classic', mode: 'light', system: 'light', locale: 'fa-IR' },
  { theme: 'glass', mode: 'dark', system: 'dark', locale: 'fa-IR' },
  { theme: 'classic', mode: 'auto', system: 'light', locale: 'zh-CN' },
  { theme: 'glass', mode: 'dark', system: 'dark', locale: 'zh-CN' },
];

for (const look of looks) {
  const name = look.theme + ' ' + look.mode + ' on a ' + look.system + ' system' + (look.locale ? ', ' + look.locale : '');
  test('axe: no serious or critical violation, ' + name, () => withServer({ theme: look.theme, mode: look.mode, preset: 'fresh' }, async (server) => {
    const page = await openPage(browser, server, { colorScheme: look.system, reducedMotion: 'reduce', locale: look.locale });
    await page.waitForSelector('#setup:not(.hidden)');
    if (look.locale) assert.equal(await page.evaluate(() => i18n.lang), look.locale.slice(0, 2), name);
    assert.deepEqual(await axeFindings(page), [], name + ': setup, nothing installed');
    await page.click('#installDepsBtn');
    await page.waitForFunction(() => depsBadge.classList.contains('ok'));
    await page.fill('#initForm [name=port]', '99999');
    await page.click('#initForm [type=submit]');
    await page.waitForFunction(() => !initMsg.classList.contains('hidden'));
    assert.deepEqual(await axeFindings(page), [], name + ': setup, a refused field');

    const api = (p, body) => page.request.post(new URL(p, page.url()).toString(), { data: body });
    await api('/api/init-server', { interface: '', network: '', port: '', public_ip: '203.0.113.7', dns: '', mtu: '' });
    for (const n of ['phone', 'laptop', 'old']) await api('/api/clients', { name: n });
    await api('/api/clients/3/disable');
    await api('/api/clients/2/comment', { comment: 'Work laptop' });
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 3);
    assert.deepEqual(await axeFindings(page), [], name + ': dashboard');
    await rowOf(page, 'laptop').locator('.row-open').click();
    await page.waitForSelector('#detailModal:not(.hidden)');
    await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
    assert.deepEqual(await axeFindings(page), [], name + ': detail dialog');
    await page.click('#dQRZoom');
    assert.deepEqual(await axeFindings(page), [], name + ': full-screen QR');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.click('#createBtn');
    await page.fill('#createForm [name=name]', 'bob laptop');
    assert.deepEqual(await axeFindings(page), [], name + ': create dialog');
    await page.fill('#createForm [name=name]', ' ');
    await page.click('#createForm [type=submit]');
    assert.deepEqual(await axeFindings(page), [], name + ': create dialog, blank name');
    await page.keyboard.press('Escape');
    await openServerPanel(page);
    assert.deepEqual(await axeFindings(page), [], name + ': server details open');
    await openMoreMenu(page);
    assert.deepEqual(await axeFindings(page), [], name + ': server menu');
    await page.click('#settingsBtn');
    await page.waitForSelector('#settingsModal:not(.hidden)');
    assert.deepEqual(await axeFindings(page), [], name + ': server settings dialog');
    await closePage(page);
  }));
}

// Text over the drifting blobs: the lowest ratio between each text and what lies around its
// letters, over eight moments of the blobs' cycles; 4.5:1, or 3:1 for large text.
test('glass: text holds WCAG AA contrast over the blobs, measured from pixels', () => withServer({ theme: 'glass', mode: 'dark', preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  await server.cli('create', 'laptop');
  await server.peer('phone', 5, 5 * 1024 * 1024, 1536);
  const texts = '.brand, .brand b, .tile-label, .tile-value, .card-head h2, .kv dt, .kv dd, .btn span, .clients-head h2, '
    + '.filter > span:first-child, .name, .sub, .traffic .val, .badge, .mini dt, .mini dd, .label, #dSince, .comment-view, '
    + '.client-count, .server-today, .limit-text, .c-seen, .c-kind, .list-head button, .chart-max, .chart-legend span, .chart-axis .tick';
  const worst = {};
  for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    const page = await openDashboard(browser, server, { viewport: size });
    for (const view of ['dashboard', 'detail']) {
      if (view === 'detail') {
        await rowOf(page, 'phone').locator('.row-open').click();
        await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
      }
      await animationsDone(page);
      for (let k = 0; k < 8; k++) {
        await page.evaluate((phase) => {
          for (const a of document.getAnimations()) {
            const d = a.effect.getTiming().duration;
            if (d >= 20000) { a.pause(); a.currentTime = d * phase / 8; } // the three blobs
          }
        }, k);
        const found = await textContrastFromPixels(page, texts);
        for (const f of found) {
          if (f.ratio === null) continue;
          const key = view + ' ' + size.width + ': ' + f.text.slice(0, 24);
          const need = f.large ? 3 : 4.5;
          if (!worst[key] || f.ratio / need < worst[key].ratio / worst[key].need) worst[key] = { ratio: f.ratio, need };
        }
      }
    }
    await closePage(page);
  }
  const failing = Object.entries(worst).filter(([, w]) => w.ratio < w.need).map(([k, w]) => k + ' ' + w.ratio + ' < ' + w.need);
  const lowest = Object.entries(worst).sort((a, b) => a[1].ratio - b[1].ratio).slice(0, 4).map(([k, w]) => k + ' ' + w.ratio);
  console.log('glass lowest text contrast: ' + lowest.join('; '));
  assert.deepEqual(failing, []);
}));

test('the keyboard way in: a skip link first, one h1 per view, the row a button with the switch beside it', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const page = await openDashboard(browser, server);
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => {
    const a = document.activeElement;
    const r = a.getBoundingClientRect();
    return [a.id, a.textContent, r.top >= 0 && r.bottom <= innerHeight];
  }), ['skipLink', 'Skip to the client list', true]);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'clientList');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'row-open', 'the next stop is the first client');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('h1')].filter((h) => !h.closest('.hidden')).map((h) => h.textContent)),
    ['Dashboard']);
  const row = await page.evaluate(() => {
    const r = document.querySelector('#clientList .row');
    const open = r.querySelector('.row-open');
    return { role: r.getAttribute('role'), tab: r.getAttribute('tabindex'), button: open.nodeName,
      switchInside: open.contains(r.querySelector('input')), name: open.innerText.replace(/\s+/g, ' ').trim() };
  });
  const c = (await page.request.get(new URL('/api/clients', page.url()).toString()).then((r) => r.json()))[0];
  assert.deepEqual(row, { role: null, tab: null, button: 'BUTTON', switchInside: false, name: 'phone ' + c.ip + ' · — , received 0 B , sent 0 B' });
  await closePage(page);
}));

test('a 360 × 740 phone: Download and Copy at the detail sheet\'s top, Delete at its end; the search hint fits', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  for (const theme of ['classic', 'glass']) {
    const s = theme === 'classic' ? server : await startServer({ theme, preset: 'ready' });
    try {
      if (s !== server) await s.cli('create', 'phone');
      const page = await openDashboard(browser, s, { viewport: { width: 360, height: 740 } });
      assert.equal(await page.evaluate(() => {
        const input = document.getElementById('clientSearch');
        const st = getComputedStyle(input, '::placeholder');
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = st.fontWeight + ' ' + st.fontSize + ' ' + st.fontFamily;
        const room = input.clientWidth - parseFloat(getComputedStyle(input).paddingLeft) - parseFloat(getComputedStyle(input).paddingRight);
        return ctx.measureText(input.placeholder).width <= room;
      }), true, theme + ': placeholder fits');

      await rowOf(page, 'phone').locator('.row-open').click();
      await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
      await animationsDone(page);
      const reach = () => page.evaluate(() => ['dDownload', 'dCopy', 'dDelete'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.bottom <= innerHeight && r.top >= 0 && !!hit && hit.closest('#' + id) !== null;
      }));
      const scroll = await page.evaluate(() => {
        const sheet = document.querySelector('#detailModal .sheet');
        return sheet.scrollHeight > sheet.clientHeight;
      });
      assert.equal(scroll, true, theme + ': the sheet is taller than the screen');
      assert.deepEqual(await page.evaluate(() => [document.querySelector('#detailModal .sheet').scrollTop, document.activeElement.getAttribute('aria-label')]),
        [0, 'Close'], theme + ': the sheet opens at its top, the focus on Close');
      assert.deepEqual(await reach(), [true, true, false], theme + ': Download and Copy in view at the top, Delete not beside them');
      await page.evaluate(() => { const sheet = document.querySelector('#detailModal .sheet'); sheet.scrollTop = sheet.scrollHeight; });
      assert.deepEqual((await reach())[2], true, theme + ': Delete in view at the end');
      await closePage(page);
    } finally {
      if (s !== server) await s.stop();
    }
  }
}));
