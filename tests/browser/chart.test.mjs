// The traffic charts: the detail dialog's 30 days of a client and the server card's, drawn as
// inline SVG from the history routes, with their text alternative, in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openDashboard, closePage, eventually, apiGet, refresh, rowOf, withServer, openServerPanel } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// What the chart in host shows: each day's figures and bar heights, its name and its readout.
const chartOf = (page, host) => page.evaluate((h) => {
  const el = document.getElementById(h);
  const svg = el.querySelector('svg');
  const days = [...el.querySelectorAll('.chart-day')].map((g) => ({
    date: g.dataset.day, rx: Number(g.dataset.rx), tx: Number(g.dataset.tx),
    hRx: Number(g.querySelector('.chart-rx')?.getAttribute('height') || 0),
    hTx: Number(g.querySelector('.chart-tx')?.getAttribute('height') || 0),
    box: g.getBoundingClientRect().width,
  }));
  return { days, label: svg?.getAttribute('aria-label'), role: svg?.getAttribute('role'), width: el.getBoundingClientRect().width };
}, host);

function checkAgainst(chart, api) {
  assert.equal(chart.role, 'img');
  assert.deepEqual(chart.days.map(({ date, rx, tx }) => ({ date, rx, tx })), api.days);
  const max = Math.max(...api.days.map((d) => d.rx + d.tx));
  for (const d of chart.days) {
    // Bars in proportion to the day's figures, the busiest day filling the plot.
    assert.ok(Math.abs(d.hRx - (d.rx / max) * 78) < 0.02, JSON.stringify(d));
    assert.ok(Math.abs(d.hTx - (d.tx / max) * 78) < 0.02, JSON.stringify(d));
    assert.ok(d.box > 0, 'every day has a visible place');
  }
}

for (const theme of ['classic', 'glass']) {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    test(theme + ' ' + viewport.width + ' px: the charts match the history routes', () => withServer({ theme, preset: 'ready' }, async (server) => {
      await server.cli('create', 'phone');
      await server.cli('create', 'laptop');
      // Seen first at zero, so every byte after counts.
      await server.peer('phone', 5, 0, 0);
      await server.peer('laptop', 5, 0, 0);
      const page = await openDashboard(browser, server, { viewport });
      await server.peer('phone', 5, 4 * 1048576, 1048576);
      await server.peer('laptop', 5, 2048, 512);
      await refresh(page);

      await rowOf(page, 'phone').locator('.row-open, button').first().click();
      await page.waitForSelector('#detailModal:not(.hidden)');
      const api = await apiGet(page, '/api/clients/1/history?days=30');
      assert.deepEqual(api.days.at(-1).rx, 4 * 1048576);
      await eventually(page, () => document.querySelectorAll('#dChart .chart-day').length, 30);
      const chart = await chartOf(page, 'dChart');
      checkAgainst(chart, api);
      assert.equal(chart.label, 'Traffic of phone, last 30 days: received 4.0 MB, sent 1.0 MB');
      // A tap on the day writes its figures where a screen reader hears them.
      await page.locator('#dChart .chart-day').last().click();
      // The day in the admin's locale (the tests' browser speaks en-GB).
      const day = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })
        .format(Date.parse(api.days.at(-1).date + 'T00:00:00Z'));
      assert.equal(await page.textContent('#dChartText'), day + ': received 4.0 MB, sent 1.0 MB');

      // An unchanged refresh leaves the open chart untouched.
      const mutations = await page.evaluate(() => new Promise((resolve) => {
        let n = 0;
        const o = new MutationObserver((list) => { n += list.length; });
        o.observe(document.getElementById('dChart'), { subtree: true, childList: true, attributes: true, characterData: true });
        refreshAll().then(() => setTimeout(() => { o.disconnect(); resolve(n); }, 300));
      }));
      assert.equal(mutations, 0);
      await page.keyboard.press('Escape');

      const server30 = await apiGet(page, '/api/history?days=30');
      await openServerPanel(page);
      await eventually(page, () => document.querySelectorAll('#svChart .chart-day').length, 30);
      const whole = await chartOf(page, 'svChart');
      checkAgainst(whole, server30);
      assert.match(whole.label, /^Server traffic, last 30 days: received 4\.0 MB, sent 1\.0 MB$/);
      await closePage(page);
    }));
  }
}
