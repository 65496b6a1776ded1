// What the page shows at a glance, in both themes at 390, 360 and 1280 px: the client list on
// the first screen, labels that fit, the lost connection in view wherever the admin scrolled,
// empty states with their next step, limits and states that say what they mean, the charts'
// axis, the detail dialog's sections, the focus after a delete, placeholders and dialogs that read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openDashboard, openPage, closePage, eventually, refresh, rowOf, withServer, answerConfirm,
  toastIs, apiGet, axeFindings, animationsDone, openServerPanel, openMoreMenu, decodePNG, contrast,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const sizes = [{ width: 390, height: 844 }, { width: 360, height: 740 }, { width: 1280, height: 900 }];
const themes = ['classic', 'glass'];

// A server as an admin's looks after a while: nine clients, limits, a comment, some online.
async function nineClients(server) {
  const names = ['phone', 'laptop', 'tablet', 'office-pc', 'router', 'grandma-ipad', 'work-laptop', 'tv', 'backup-phone'];
  for (const n of names) await server.cli('create', n);
  await server.cli('limit', '1', '--quota', '100GB', '--monthly', '--expires', '50h');
  await server.cli('limit', '3', '--quota', '10GB');
  await server.cli('limit', '5', '--expires', '2020-01-01');
  await server.cli('disable', '7');
  const r = await fetch(server.url + '/api/clients/6/comment', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ comment: 'Grandma’s iPad in the living room' }) });
  assert.equal(r.status, 200);
  for (const n of ['phone', 'laptop', 'office-pc', 'tv']) await server.peer(n, 5, 3000000, 900000);
}

// Every button or menu entry in view whose label is wider than the room it has.
const overflowing = (page) => page.evaluate(() => [...document.querySelectorAll('.btn, .menu-item')]
  .filter((b) => b.getClientRects().length && !b.closest('.hidden'))
  .filter((b) => b.scrollWidth > b.clientWidth + 1 || [...b.querySelectorAll('span')].some((s) => s.scrollWidth > s.clientWidth + 1))
  .map((b) => b.id || b.textContent.trim()));

for (const theme of themes) {
  for (const viewport of sizes) {
    const name = theme + ' ' + viewport.width + ' px';
    test(name + ': the first row on the first screen, labels that fit, the lost connection in view', () => withServer({ theme, preset: 'ready' }, async (server) => {
      await nineClients(server);
      const page = await openDashboard(browser, server, { viewport });
      await refresh(page);
      const first = await page.evaluate(() => document.querySelector('#clientList .row').getBoundingClientRect().bottom);
      assert.ok(first <= viewport.height, name + ': first row ends at ' + first);
      const wide = viewport.width >= 1024;
      // A desktop gets the table with its sortable head; a phone cards, and the server summary.
      assert.deepEqual(await page.evaluate(() => [getComputedStyle(listHead).display !== 'none',
        getComputedStyle(serverDetails).display !== 'none']), [wide, wide]);
      await openServerPanel(page);
      await openMoreMenu(page);
      assert.deepEqual(await overflowing(page), [], name + ': labels overflowing');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => moreMenu.classList.contains('hidden')), true, 'Escape closes the menu');
      await rowOf(page, 'tablet').locator('.row-open').click();
      await page.waitForSelector('#detailModal:not(.hidden)');
      await animationsDone(page);
      assert.deepEqual(await overflowing(page), [], name + ': labels overflowing in the detail dialog');
      await page.keyboard.press('Escape');

      // The server goes away: the banner stays in view wherever the admin scrolls, and no row
      // claims anyone is online.
      assert.ok(await page.evaluate(() => document.querySelectorAll('#clientList .dot.online').length) > 0);
      await server.webStop();
      await page.evaluate(() => refreshAll());
      await page.waitForSelector('#connLost:not(.hidden)');
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.waitForTimeout(100);
      const banner = await page.evaluate(() => {
        const r = connLost.getBoundingClientRect();
        return { inView: r.top >= 0 && r.bottom <= innerHeight, scrolled: scrollY > 0 || document.documentElement.scrollHeight <= innerHeight };
      });
      assert.deepEqual(banner, { inView: true, scrolled: true }, name + ': banner');
      assert.deepEqual(await axeFindings(page), [], name + ': connection lost');
      assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#clientList .dot.online').length,
        [...document.querySelectorAll('#clientList .c-state, #clientList .c-kind')].filter((s) => s.textContent === 'online').length]), [0, 0]);
      await server.webStart();
      await page.evaluate(() => refreshAll());
      await page.waitForSelector('#connLost.hidden', { state: 'attached' });
      await closePage(page);
    }));
  }
}

// The probe's colour for a palette token, as the browser computes it.
const tokenColour = (page, token) => page.evaluate((t) => {
  const probe = document.createElement('i');
  probe.style.color = 'var(' + t + ')';
  document.body.append(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
}, token);

for (const [theme, mode] of [['classic', 'dark'], ['classic', 'light'], ['glass', 'dark']]) {
  test(theme + ' ' + mode + ': the quota bar at 79, 80 and 100 %, an expiry within 3 days, three distinct badges', () => withServer({ theme, mode, preset: 'ready' }, async (server) => {
    for (const n of ['q79', 'q80', 'q100', 'soon', 'later', 'gone', 'off']) await server.cli('create', n);
    for (const id of ['1', '2', '3']) await server.cli('limit', id, '--quota', '100GB', '--monthly');
    await server.cli('limit', '4', '--expires', '50h');
    await server.cli('limit', '5', '--expires', '100h');
    await server.cli('limit', '6', '--expires', '2020-01-01');
    await server.cli('disable', '7');
    await server.peer('q79', 5, 79e9, 0);
    await server.peer('q80', 5, 80e9, 0);
    await server.peer('q100', 5, 100e9, 0);
    const page = await openDashboard(browser, server, { colorScheme: mode });
    await refresh(page);
    const look = (n) => rowOf(page, n).evaluate((row) => {
      const bar = row.querySelector('.limit-line .qbar');
      const exp = row.querySelector('.lim-exp');
      const badge = row.querySelector('.state-badge');
      return {
        bar: bar.classList.contains('hidden') ? null : bar.className, fill: getComputedStyle(bar.firstElementChild).backgroundColor,
        exp: exp ? [exp.className, exp.textContent, getComputedStyle(exp).color] : null,
        badge: badge.classList.contains('hidden') ? null : [badge.className, badge.textContent, getComputedStyle(badge).backgroundColor],
      };
    });
    const [accent, warn, danger, muted] = await Promise.all(['--accent', '--warn', '--danger', '--muted'].map((t) => tokenColour(page, t)));
    const q79 = await look('q79'), q80 = await look('q80'), q100 = await look('q100');
    assert.deepEqual([q79.bar, q79.fill], ['qbar', accent]);
    assert.deepEqual([q80.bar, q80.fill], ['qbar warn', warn]);
    assert.deepEqual([q100.bar, q100.fill], ['qbar danger', danger]);
    const soon = await look('soon'), later = await look('later');
    assert.deepEqual(soon.exp, ['lim-exp soon', 'expires in 2 d', warn]);
    assert.deepEqual(later.exp, ['lim-exp', 'expires in 4 d', muted]);
    const badges = [q100.badge, (await look('gone')).badge, (await look('off')).badge];
    assert.deepEqual(badges.map((b) => b && b.slice(0, 2)), [['badge state-badge quota', 'quota used'],
      ['badge state-badge expired', 'expired'], ['badge state-badge disabled', 'disabled']]);
    assert.equal(new Set(badges.map((b) => b[2])).size, 3, 'three badge colours: ' + badges.map((b) => b[2]).join(', '));
    assert.equal(soon.badge, null);
    assert.deepEqual(await axeFindings(page), [], theme + ': limits and badges');
    await closePage(page);
  }));
}

for (const theme of themes) {
  for (const viewport of [sizes[0], sizes[2]]) {
    test(theme + ' ' + viewport.width + ' px: the chart\'s axis, largest day, legend and width; the empty chart says so', () => withServer({ theme, preset: 'ready' }, async (server) => {
      await server.cli('create', 'phone');
      await server.peer('phone', 5, 0, 0);
      const page = await openDashboard(browser, server, { viewport });
      await openServerPanel(page);
      await eventually(page, () => svChart.textContent, 'No traffic yet: the bars appear once a client connects.');
      await server.peer('phone', 5, 4 * 1048576, 1048576);
      await refresh(page);
      await rowOf(page, 'phone').locator('.row-open').click();
      await eventually(page, () => document.querySelectorAll('#dChart .chart-day').length, 30);
      const days = (await apiGet(page, '/api/clients/1/history?days=30')).days;
      const short = (d) => new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', timeZone: 'UTC' }).format(Date.parse(d + 'T00:00:00Z'));
      const chart = await page.evaluate(() => {
        const plot = document.getElementById('dChart');
        const svg = plot.querySelector('svg').getBoundingClientRect();
        const hits = [...plot.querySelectorAll('.chart-hit')].map((r) => r.getBoundingClientRect());
        const ticks = [...plot.querySelectorAll('.chart-axis .tick')];
        return {
          first: ticks[0].textContent, last: ticks.at(-1).textContent, ticks: ticks.length,
          weeks: plot.querySelectorAll('.chart-week').length,
          max: plot.querySelector('.chart-max').textContent,
          legend: [...plot.querySelectorAll('.chart-legend span')].map((s) => s.textContent),
          full: Math.abs(svg.width - plot.getBoundingClientRect().width) < 1 && Math.abs(hits[0].left - svg.left) < 1 && Math.abs(hits.at(-1).right - svg.right) < 1,
          lastInside: ticks.at(-1).getBoundingClientRect().right <= plot.getBoundingClientRect().right + 0.5,
        };
      });
      assert.deepEqual(chart, { first: short(days[0].date), last: short(days.at(-1).date), ticks: 5, weeks: 4,
        max: 'max 5.0 MB a day', legend: ['Received', 'Sent'], full: true, lastInside: true });
      await closePage(page);
    }));
  }
}

for (const theme of themes) {
  test(theme + ': the detail dialog in sections; rename in a dialog; after a delete the focus goes to the next row', () => withServer({ theme, preset: 'ready' }, async (server) => {
    for (const n of ['alpha', 'beta', 'gamma']) await server.cli('create', n);
    await server.peer('beta', 3 * 3600, 10, 10);
    {
      const page = await openDashboard(browser, server);
      page.on('dialog', (d) => { if (d.type() === 'prompt') page.problems.push('prompt: ' + d.message()); });
      await rowOf(page, 'beta').locator('.row-open').click();
      await page.waitForSelector('#detailModal:not(.hidden)');
      const layout = await page.evaluate(() => ({
        sections: [...document.querySelectorAll('#detailModal .dsec h3')].map((h) => h.textContent),
        share: document.getElementById('dShare').closest('.dsec').querySelector('h3').textContent,
        settings: document.getElementById('dSettings').previousElementSibling.querySelector('h3').textContent,
        lastSeen: dLastSeen.textContent,
        deleteBesideDownload: dDelete.parentElement === dDownload.parentElement,
        deleteFill: getComputedStyle(dDelete).backgroundColor,
      }));
      assert.deepEqual({ ...layout, deleteFill: undefined }, { sections: ['Connect', 'Usage', 'Limits', 'Settings', 'Comment', 'Manage'],
        share: 'Connect', settings: 'Limits', lastSeen: '3h ago', deleteBesideDownload: false, deleteFill: undefined });
      assert.notEqual(layout.deleteFill, await tokenColour(page, '--danger-fill'), 'Delete is no solid red button');

      await page.click('#dRename');
      await page.waitForSelector('#renameModal:not(.hidden)');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'renameName');
      assert.deepEqual(await axeFindings(page), [], theme + ': rename dialog');
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(() => [renameModal.classList.contains('hidden'), detailModal.classList.contains('hidden'),
        document.activeElement.id]), [true, false, 'dRename'], 'Escape closes the rename dialog alone');

      for (const [gone, next] of [['beta', 'gamma'], ['gamma', 'alpha']]) {
        if (gone !== 'beta') await rowOf(page, gone).locator('.row-open').click();
        await page.waitForSelector('#detailModal:not(.hidden)');
        const asked = answerConfirm(page, true);
        await page.locator('#dDelete').scrollIntoViewIfNeeded();
        await page.click('#dDelete');
        await asked;
        await toastIs(page, 'Client deleted', 'ok');
        await eventually(page, () => {
          const a = document.activeElement;
          return a.classList.contains('row-open') ? a.querySelector('.name').textContent : a.id || a.nodeName;
        }, next);
      }
      await closePage(page);
    }
  }));
}

test('empty states: no clients yet, with the button to make one; no match, with the button to clear', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await openDashboard(browser, server);
  await page.click('#emptyCreateBtn');
  await page.waitForSelector('#createModal:not(.hidden)');
  await page.fill('#createForm [name=name]', 'first');
  await page.click('#createForm [type=submit]');
  await toastIs(page, 'Client “first” created', 'ok');
  await page.waitForSelector('#detailModal:not(.hidden)');
  await page.keyboard.press('Escape');
  await page.fill('#clientSearch', 'nothing like it');
  await page.waitForSelector('#clientNoMatch:not(.hidden)');
  await page.click('#clearFiltersBtn');
  await eventually(page, () => [clientNoMatch.classList.contains('hidden'), clientSearch.value, document.querySelectorAll('#clientList .row').length], [true, '', 1]);
  await closePage(page);
}));

// The placeholder's contrast with the field behind it, from two screenshots: with the
// placeholder, and with it removed.
async function placeholderContrast(page, sel) {
  const box = await page.evaluate((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el, '::placeholder');
    const c = st.color.match(/[\d.]+/g).map(Number);
    // Drawn at the colour's alpha times the placeholder's opacity.
    return { x: Math.floor(r.left) + 2, y: Math.floor(r.top) + 2, w: Math.floor(r.width) - 4, h: Math.floor(r.height) - 4,
      colour: c.slice(0, 3), alpha: (c[3] ?? 1) * Number(st.opacity) };
  }, sel);
  const clip = { x: box.x, y: box.y, width: box.w, height: box.h };
  const withText = await decodePNG(await page.screenshot({ clip, scale: 'css' }));
  const text = await page.getAttribute(sel, 'placeholder');
  await page.evaluate((s) => document.querySelector(s).setAttribute('placeholder', ''), sel);
  const without = await decodePNG(await page.screenshot({ clip, scale: 'css' }));
  await page.evaluate(([s, t]) => document.querySelector(s).setAttribute('placeholder', t), [sel, text]);
  let worst = Infinity;
  for (let y = 0; y < without.height; y++) {
    for (let x = 0; x < without.width; x++) {
      const p = withText.rgb(x, y), q = without.rgb(x, y);
      if (Math.abs(p[0] - q[0]) + Math.abs(p[1] - q[1]) + Math.abs(p[2] - q[2]) <= 60) continue;
      // The colour as drawn over what is behind the letter (an opacity under 1 fades it).
      const drawn = box.colour.map((v, i) => v * box.alpha + q[i] * (1 - box.alpha));
      worst = Math.min(worst, contrast(drawn, q));
    }
  }
  return Math.round(worst * 100) / 100;
}

for (const [theme, mode] of [['classic', 'dark'], ['classic', 'light'], ['glass', 'dark']]) {
  test(theme + ' ' + mode + ': placeholders meet 4.5:1 in the setup fields and the search', () => withServer({ theme, mode, preset: 'deps' }, async (server) => {
    const page = await openPage(browser, server, { colorScheme: mode, reducedMotion: 'reduce' });
    await page.waitForSelector('#setup:not(.hidden)');
    const low = [];
    for (const field of ['interface', 'network', 'port', 'public_ip', 'dns', 'mtu', 'signature']) {
      const r = await placeholderContrast(page, '#initForm [name=' + field + ']');
      if (!(r >= 4.5)) low.push(field + ' ' + r);
    }
    await page.fill('#initForm [name=public_ip]', '203.0.113.7');
    await page.click('#initForm [type=submit]');
    await page.waitForSelector('#dashboard:not(.hidden)');
    const search = await placeholderContrast(page, '#clientSearch');
    if (!(search >= 4.5)) low.push('search ' + search);
    assert.deepEqual(low, []);
    await closePage(page);
  }));
}

// The glass dialog over the dashboard: what shows through it is the difference between the sheet
// with the dashboard behind it and with the dashboard gone.
test('glass: dialogs opaque enough that the dashboard does not show through', () => withServer({ theme: 'glass', preset: 'ready' }, async (server) => {
  for (const n of ['phone', 'laptop', 'tablet', 'tv']) await server.cli('create', n);
  for (const viewport of [sizes[0], sizes[2]]) {
    const page = await openDashboard(browser, server, { viewport, reducedMotion: 'reduce' });
    await openServerPanel(page);
    await rowOf(page, 'phone').locator('.row-open').click();
    await page.waitForSelector('#detailModal:not(.hidden)');
    await animationsDone(page);
    const r = await page.evaluate(() => {
      const b = document.querySelector('#detailModal .sheet').getBoundingClientRect();
      return { x: Math.ceil(b.left) + 4, y: Math.ceil(b.top) + 4, width: Math.floor(Math.min(b.width, innerWidth - b.left)) - 8, height: Math.floor(Math.min(b.height, innerHeight - b.top)) - 8 };
    });
    const over = await decodePNG(await page.screenshot({ clip: r, scale: 'css' }));
    await page.evaluate(() => { document.querySelector('main').style.visibility = 'hidden'; });
    const alone = await decodePNG(await page.screenshot({ clip: r, scale: 'css' }));
    let most = 0;
    for (let y = 0; y < over.height; y++) {
      for (let x = 0; x < over.width; x++) {
        const p = over.rgb(x, y), q = alone.rgb(x, y);
        most = Math.max(most, Math.abs(p[0] - q[0]), Math.abs(p[1] - q[1]), Math.abs(p[2] - q[2]));
      }
    }
    console.log('glass ' + viewport.width + ' px: the dashboard changes the sheet by up to ' + most + ' of 255');
    assert.ok(most <= 14, viewport.width + ' px: the dashboard shows through the sheet by up to ' + most + ' of 255');
    await closePage(page);
  }
}));

// The first paint waits for one round trip: the dashboard's requests start with the page's first
// ones. Held until the client list has been asked for, the setup status would never come back
// to a page that asks for the list only after it.
test('the first paint asks for the status and the client list at once, with the page\'s first requests', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const asked = [];
  let listAsked;
  const list = new Promise((resolve) => { listAsked = resolve; });
  const page = await openPage(browser, server, {
    beforeLoad: async (p) => {
      p.on('request', (r) => {
        const path = new URL(r.url()).pathname;
        if (path.startsWith('/api/')) asked.push(path);
        if (path === '/api/clients') listAsked();
      });
      await p.route((u) => u.pathname === '/api/setup-status', async (route) => {
        const held = await Promise.race([list.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]);
        if (!held) asked.push('setup-status released without the list asked for');
        await route.continue();
      });
    },
  });
  await page.waitForSelector('#clientList .row:not(.skeleton)');
  assert.deepEqual([...asked].sort(), ['/api/clients', '/api/history', '/api/session', '/api/setup-status', '/api/status']);
  await closePage(page);
}));
