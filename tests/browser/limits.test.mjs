// Client limits in the page, both themes: the rows' sub-lines, the Limits section of the detail
// dialog, rename, and a switch the server refuses flipping back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startServer, openPage, closePage, eventually, refresh, apiGet, textOf,
  openServerPanel, openMoreMenu,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const rowOf = (page, name) => page.locator('#clientList .row', { has: page.locator('.name', { hasText: name }) });
const subOf = (page, name) => rowOf(page, name).locator('.sub').textContent();
// A row's limits line (its text, the quota bar's class and fill) and its state badge.
const limitsOf = (page, name) => rowOf(page, name).evaluate((row) => {
  const bar = row.querySelector('.limit-line .qbar');
  const badge = row.querySelector('.state-badge');
  return { text: row.querySelector('.limit-line').classList.contains('hidden') ? null : row.querySelector('.limit-text').textContent,
    bar: bar.classList.contains('hidden') ? null : bar.className + ' ' + bar.firstElementChild.style.width,
    badge: badge.classList.contains('hidden') ? null : badge.textContent };
});

async function toastIs(page, text, kind) {
  await eventually(page, () => {
    const t = document.getElementById('toast');
    return { text: t.textContent, cls: t.className };
  }, { text, cls: 'toast ' + kind });
}

const clientNamed = async (page, name) => (await apiGet(page, '/api/clients')).find((c) => c.name === name);

for (const theme of ['classic', 'glass']) {
  test(theme + ': limits on the rows and in the dialog, rename, a refused enable', async () => {
    const server = await startServer({ theme, preset: 'ready' });
    try {
      await server.cli('create', 'phone');
      await server.cli('create', 'tv');
      await server.cli('limit', '1', '--quota', '100GB', '--monthly', '--expires', '74h');
      await server.cli('limit', '2', '--expires', '2020-01-01');  // disabled at once
      await server.peer('phone', 5, 82000000000, 0);
      const page = await openPage(browser, server);
      await page.waitForSelector('#dashboard:not(.hidden)');
      await refresh(page);
      assert.equal(await subOf(page, 'phone'), '10.0.0.2 · online');
      assert.deepEqual(await limitsOf(page, 'phone'), { text: 'expires in 3 d · 82% of 100 GB', bar: 'qbar warn 82%', badge: null });
      assert.equal(await subOf(page, 'tv'), '10.0.0.3 · —', 'the badge says it is off, the line when it was seen');
      assert.deepEqual(await limitsOf(page, 'tv'), { text: 'expired', bar: null, badge: 'expired' });

      // The server refuses: the switch flips back and the refusal is the error toast.
      const box = rowOf(page, 'tv').locator('input[type=checkbox]');
      await box.click();
      await toastIs(page, "Client tv expired on 2020-01-01: extend it with 'limit 2 --expires ...' first", 'err');
      assert.equal(await box.isChecked(), false);
      assert.equal((await clientNamed(page, 'tv')).is_enabled, 'DISABLED');

      await rowOf(page, 'phone').click();
      await page.waitForSelector('#detailModal:not(.hidden)');
      assert.deepEqual(await page.evaluate(() => [dQuota.value, dQuotaUnit.value, dQuotaPeriod.value,
        dQuotaUsage.textContent, dLimitState.textContent, dExpires.value !== '']),
      ['100', 'GB', 'month', '82 GB of 100 GB used this month (UTC)', 'expires in 3 d · 82% of 100 GB', true]);

      // Read-only until Edit.
      assert.deepEqual(await page.evaluate(() => [dLimitsEditor.classList.contains('hidden'), dQuotaView.textContent]), [true, '100 GB per month']);
      await page.click('#dLimitsEdit');
      // A lower quota is already used up: saved, and the client disabled at once.
      await page.fill('#dQuota', '50');
      const sent = page.waitForRequest((r) => r.url().endsWith('/api/clients/1/limits'));
      await page.click('#dLimitsSave');
      const body = (await sent).postDataJSON();
      assert.equal(body.quota_bytes, 50000000000);
      assert.equal(body.quota_period, 'month');
      assert.equal(new Date(body.expires_at * 1000).toISOString().slice(11), '23:59:59.000Z');
      await toastIs(page, 'Limits saved: client disabled', 'ok');
      const phone = await clientNamed(page, 'phone');
      assert.deepEqual([phone.is_enabled, phone.disabled_by, phone.quota_bytes], ['DISABLED', 'quota', 50000000000]);
      await eventually(page, () => dLimitState.textContent, 'disabled: quota used up');
      await eventually(page, () => dStatus.textContent, 'Quota used');
      assert.deepEqual(await limitsOf(page, 'phone'), { text: 'expires in 3 d · quota used', bar: 'qbar danger 100%', badge: 'quota used' });

      // Both cleared: the client reads as one that never had limits.
      await page.click('#dLimitsEdit');
      await page.click('#dExpiresClear');
      await page.click('#dQuotaClear');
      await page.click('#dLimitsSave');
      await toastIs(page, 'Limits saved', 'ok');
      const cleared = await clientNamed(page, 'phone');
      assert.deepEqual(['expires_at', 'quota_bytes', 'quota_period', 'quota_used'].filter((k) => k in cleared), []);
      await eventually(page, () => dLimitState.textContent, 'disabled: quota used up');

      // Rename in a dialog of its own, over the detail dialog, which shows the new name after.
      await page.click('#dRename');
      await page.waitForSelector('#renameModal:not(.hidden)');
      assert.equal(await page.inputValue('#renameName'), 'phone');
      await page.fill('#renameName', 'my phone');
      await page.click('#renameForm [type=submit]');
      await toastIs(page, 'Client renamed to “my_phone”', 'ok');
      await page.waitForSelector('#renameModal.hidden', { state: 'attached' });
      assert.equal(await page.evaluate(() => detailModal.classList.contains('hidden')), false);
      await eventually(page, () => dName.textContent, 'my_phone');
      assert.equal(await textOf(page, '#clientList .row .name'), 'my_phone');
      await closePage(page);
    } finally {
      await server.stop();
    }
  });
}
