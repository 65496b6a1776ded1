// A client's own settings in the page, both themes: the rows' marks, the Settings section of
// the detail dialog showing what client-set stored, the body it sends, a refusal, the reset.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withServer, openDashboard, closePage, eventually, refresh, apiGet, toastIs, rowOf,
  axeFindings,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const subOf = (page, name) => rowOf(page, name).locator('.sub').textContent();
// The words of the marks beside a client's name, as their tooltips say them.
const marksOf = (page, name) => rowOf(page, name).locator('.row-marks .mark').evaluateAll((ms) => ms.map((m) => m.title).join(' · '));
const marksBecome = (page, name, text) => eventually(page, (n) => [...[...document.querySelectorAll('#clientList .row')]
  .find((r) => r.querySelector('.name').textContent === n).querySelectorAll('.row-marks .mark')].map((m) => m.title).join(' · '), text, name);
const clientNamed = async (page, name) => (await apiGet(page, '/api/clients')).find((c) => c.name === name);
const fields = (page) => page.evaluate(() => ({
  route: dRoute.value, list: dRouteList.value, listShown: !dRouteList.classList.contains('hidden'),
  dns: dDNS.value, keepalive: dKeepalive.value, down: dRateDown.value + dRateDownUnit.value,
  up: dRateUp.value + dRateUpUnit.value, reachable: dReachable.checked,
  state: document.querySelector('#dSettings .limit-state').textContent,
}));

async function openClient(page, name) {
  await rowOf(page, name).click();
  await page.waitForSelector('#detailModal:not(.hidden)');
}

async function save(page, id) {
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/clients/' + id + '/settings'));
  await page.click('#dSettingsSave');
  return (await sent).postDataJSON();
}

for (const theme of ['classic', 'glass']) {
  test(theme + ': the Settings section and the row marks', async () => {
    await withServer({ theme, preset: 'ready' }, async (server) => {
      await server.cli('create', 'phone');
      await server.cli('create', 'tv', '--allowed-ips', 'vpn-only', '--rate', '10mbit/1500kbit',
        '--keepalive', '0', '--reachable', 'on');
      const page = await openDashboard(browser, server);
      await refresh(page);
      assert.equal(await subOf(page, 'phone'), '10.0.0.2 · —');
      assert.equal(await marksOf(page, 'phone'), '');
      assert.equal(await subOf(page, 'tv'), '10.0.0.3 · —');
      assert.equal(await marksOf(page, 'tv'), 'split tunnel · limited to ↓10 Mbit/s ↑1.5 Mbit/s');

      await openClient(page, 'tv');
      assert.deepEqual(await fields(page), {
        route: 'vpn-only', list: '', listShown: false, dns: '', keepalive: '0', down: '10mbit',
        up: '1.5mbit', reachable: true, state: 'split tunnel · keepalive · speed limit · reachable',
      });
      assert.deepEqual(await axeFindings(page), []);
      await page.click('[data-close]:visible');

      await openClient(page, 'phone');
      assert.deepEqual(await fields(page), {
        route: 'all', list: '', listShown: false, dns: '', keepalive: '', down: 'mbit', up: 'mbit',
        reachable: false, state: 'defaults',
      });
      assert.equal(await page.getAttribute('#dDNS', 'placeholder'), 'the server’s: 1.1.1.1');
      // Unchanged: nothing is sent.
      await page.click('#dSettingsSave');
      await toastIs(page, 'Nothing to change', 'ok');

      await page.selectOption('#dRoute', 'custom');
      assert.equal((await fields(page)).listShown, true);
      await page.fill('#dRouteList', '192.168.1.0/24, 10.0.0.0/24');
      await page.fill('#dDNS', '9.9.9.9');
      await page.fill('#dKeepalive', '60');
      await page.fill('#dRateDown', '5');
      assert.deepEqual(await save(page, 1),
        { allowed_ips: '192.168.1.0/24, 10.0.0.0/24', dns: '9.9.9.9', keepalive: 60, rate_down: '5mbit' });
      await toastIs(page, 'Settings saved: the client must import its new file or QR code', 'ok');
      const phone = await clientNamed(page, 'phone');
      assert.deepEqual([phone.allowed_ips, phone.dns, phone.keepalive, phone.rate_down, phone.rate_up],
        ['192.168.1.0/24, 10.0.0.0/24', '9.9.9.9', 60, 5000000, undefined]);
      await eventually(page, () => document.querySelector('#dSettings .limit-state').textContent,
        'split tunnel · own DNS · keepalive · speed limit');
      await marksBecome(page, 'phone', 'split tunnel · limited to ↓5 Mbit/s');

      // The server's refusal is the error toast, and nothing changes.
      await page.fill('#dDNS', 'dns.example');
      await save(page, 1);
      await toastIs(page, 'Invalid DNS "dns.example": "dns.example" is not an IPv4 or IPv6 address', 'err');
      assert.equal((await clientNamed(page, 'phone')).dns, '9.9.9.9');
      // A keepalive the page can tell is wrong is never sent.
      await page.fill('#dDNS', '9.9.9.9');
      await page.fill('#dKeepalive', '70000');
      await page.click('#dSettingsSave');
      await toastIs(page, 'Keepalive must be a whole number from 0 to 65535', 'err');

      // Back to the defaults: the client reads as one that never had settings.
      await page.selectOption('#dRoute', 'all');
      await page.fill('#dDNS', '');
      await page.fill('#dKeepalive', '');
      await page.fill('#dRateDown', '');
      assert.deepEqual(await save(page, 1), { allowed_ips: null, dns: null, keepalive: null, rate_down: null });
      await toastIs(page, 'Settings saved: the client must import its new file or QR code', 'ok');
      const reset = await clientNamed(page, 'phone');
      assert.deepEqual(['allowed_ips', 'dns', 'keepalive', 'rate_down', 'rate_up', 'reachable'].filter((k) => k in reset), []);
      await marksBecome(page, 'phone', '');
      assert.deepEqual(page.problems, []);
      await closePage(page);
    });
  });
}
