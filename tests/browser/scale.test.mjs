// The page at 10,000 clients: a windowed list (only the rows near the screen in the page),
// search and counts over every client, an unchanged refresh that touches nothing, and the last
// client reached and toggled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openDashboard, closePage, eventually, rowNames, textOf, toastIs, apiGet, withServer } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const rowsInPage = (page) => page.evaluate(() => document.querySelectorAll('#clientList .row').length);

for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 900 }]) {
  test(viewport.width + ' px: 10,000 clients in a windowed list', () => withServer({ preset: 'ready' }, async (server) => {
    await server.control('many-clients', '10000');
    const page = await openDashboard(browser, server, { viewport });
    await eventually(page, () => clientsCache.length, 10000, undefined, 20000);
    assert.equal(await textOf(page, '#clientCount'), '10,000');
    const first = await rowsInPage(page);
    assert.ok(first >= 5 && first <= 80, first + ' rows in the page');
    // The list is as tall as all its rows, so the scroll bar tells where the admin is.
    const height = await page.evaluate(() => ui.clientList.getBoundingClientRect().height);
    assert.ok(height > 10000 * 56, 'list height ' + height);

    // Search runs over every client, the count says how many of all match.
    await page.fill('#clientSearch', 'client0999');
    await eventually(page, () => document.getElementById('clientCount').textContent, '10 of 10,000');
    assert.deepEqual(await rowNames(page), Array.from({ length: 10 }, (_, i) => 'client0999' + i));
    await page.fill('#clientSearch', '10.9.39.1');
    // 10.9.39.1 and 10.9.39.10 to .15: the addresses of clients 9985 and 9994 to 9999.
    await eventually(page, () => document.getElementById('clientCount').textContent, '7 of 10,000');
    assert.deepEqual(await rowNames(page), ['client09985', 'client09994', 'client09995', 'client09996', 'client09997', 'client09998', 'client09999']);
    await page.fill('#clientSearch', '');
    await eventually(page, () => document.getElementById('clientCount').textContent, '10,000');

    // An unchanged refresh: the list comes back as a 304 and nothing in the page changes.
    const statuses = [];
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/clients') statuses.push(r.status()); });
    const mutations = await page.evaluate(async () => {
      let n = 0;
      const o = new MutationObserver((list) => { n += list.length; });
      o.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      await refreshAll();
      await new Promise((r) => setTimeout(r, 300));
      n += o.takeRecords().length;
      o.disconnect();
      return n;
    });
    assert.deepEqual(statuses, [304]);
    assert.equal(mutations, 0, 'DOM mutations on an unchanged refresh');

    // The last client, at the very end: the window follows the scroll and stays small.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await eventually(page, () => [...document.querySelectorAll('#clientList .name')].some((n) => n.textContent === 'last-client'), true);
    const atEnd = await rowsInPage(page);
    assert.ok(atEnd <= 80, atEnd + ' rows in the page at the end');
    const last = page.locator('#clientList .row', { has: page.locator('.name', { hasText: 'last-client' }) });
    await last.locator('.switch').click();
    await toastIs(page, 'Client disabled', 'ok');
    const c = (await apiGet(page, '/api/clients')).at(-1);
    assert.deepEqual([c.name, c.is_enabled], ['last-client', 'DISABLED']);
    await eventually(page, () => {
      const row = [...document.querySelectorAll('#clientList .row')].find((r) => r.querySelector('.name').textContent === 'last-client');
      return row ? row.querySelector('.switch input').checked : null;
    }, false);
    await closePage(page);
  }));
}
