// Moving a server through the page: Download backup, Restore from backup on a fresh host, and
// the Server settings dialog, in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, startServer, openPage, closePage, eventually, apiGet, isShown, textOf, openMoreMenu } from './harness.mjs';

let browser;
let scratch;
before(async () => {
  browser = await launchBrowser();
  scratch = mkdtempSync(path.join(tmpdir(), 'corvane-move-'));
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

async function toastIs(page, text, kind) {
  await eventually(page, () => {
    const t = document.getElementById('toast');
    return { text: t.textContent, cls: t.className };
  }, { text, cls: 'toast ' + kind });
}

for (const theme of ['classic', 'glass']) {
  test(theme + ': download a backup, restore it on a fresh host, change the endpoint', async () => {
    const from = await startServer({ theme, preset: 'ready' });
    const archive = path.join(scratch, theme + '.tar.gz');
    try {
      for (const n of ['alpha', 'beta']) await from.cli('create', n);
      const page = await openPage(browser, from);
      await page.waitForSelector('#dashboard:not(.hidden)');
      const download = page.waitForEvent('download');
      await openMoreMenu(page);
      await page.click('#backupBtn');
      const d = await download;
      assert.match(d.suggestedFilename(), /^awg-corvane-backup-\d{8}-\d{6}\.tar\.gz$/);
      await d.saveAs(archive);
      assert.deepEqual([...readFileSync(archive).subarray(0, 2)], [0x1f, 0x8b], 'gzip');
      await closePage(page);
    } finally {
      await from.stop();
    }

    const to = await startServer({ theme, preset: 'deps' });
    try {
      const page = await openPage(browser, to);
      await page.waitForSelector('#setup:not(.hidden)');
      assert.equal(await isShown(page, '#restoreCard'), true);
      await page.setInputFiles('#restoreFile', archive);
      const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/restore');
      await page.click('#restoreBtn');
      const req = await sent;
      assert.equal(req.headers()['content-type'], 'application/gzip');
      await page.waitForSelector('#dashboard:not(.hidden)');
      await eventually(page, () => stTotal.textContent, '2');
      const st = await apiGet(page, '/api/status');
      assert.match(await textOf(page, '#toast'), new RegExp('^Restored 2 clients; endpoint ' + st.public_ip));

      await openMoreMenu(page);
      await page.click('#settingsBtn');
      await page.waitForSelector('#settingsModal:not(.hidden)');
      assert.deepEqual(await page.evaluate(() => {
        const f = document.getElementById('settingsForm').elements;
        return [f.endpoint.value, f.port.value, f.dns.value, f.mtu.value];
      }), [st.public_ip, st.port, st.dns, st.mtu]);
      assert.equal(await isShown(page, '#settingsWarn'), true);
      assert.match(await textOf(page, '#settingsWarn'), /each client must import its new one/);

      // A refused value: its message, the dialog stays open, nothing changed.
      await page.fill('#settingsForm [name=port]', '99999');
      await page.click('#settingsForm [type=submit]');
      await eventually(page, () => document.getElementById('toast').className, 'toast err');
      assert.match(await textOf(page, '#toast'), /Port/);
      assert.equal(await isShown(page, '#settingsModal'), true);
      assert.equal((await apiGet(page, '/api/status')).port, st.port);

      // A move to 2.0 that this host's awg cannot run: sent alone, refused, still 1.0.
      await page.fill('#settingsForm [name=port]', st.port);
      await page.selectOption('#settingsForm [name=awg_version]', '2');
      const moved = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/server/settings');
      await page.click('#settingsForm [type=submit]');
      assert.deepEqual((await moved).postDataJSON(), { awg_version: '2' });
      await eventually(page, () => [document.getElementById('toast').className,
        /^AmneziaWG 2\.0 is not available: the installed awg speaks AmneziaWG 1\.0/.test(document.getElementById('toast').textContent)],
      ['toast err', true]);
      assert.equal(await isShown(page, '#settingsModal'), true);
      assert.equal((await apiGet(page, '/api/status')).awg_version, 1);
      await page.selectOption('#settingsForm [name=awg_version]', '');

      await page.fill('#settingsForm [name=endpoint]', 'vpn.example.org');
      const saved = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/server/settings');
      await page.click('#settingsForm [type=submit]');
      assert.deepEqual((await saved).postDataJSON(), { endpoint: 'vpn.example.org' }, 'only what changed');
      await toastIs(page, '2 client configurations rewritten: every client must import its new one', 'ok');
      assert.equal(await isShown(page, '#settingsModal'), false);
      await eventually(page, () => svEndpoint.textContent, 'vpn.example.org:' + st.port);

      // Keeping clients apart is sent alone, and rewrites no client file.
      await openMoreMenu(page);
      await page.click('#settingsBtn');
      await page.waitForSelector('#settingsModal:not(.hidden)');
      assert.equal(await page.isChecked('#settingsForm [name=isolate]'), !!st.isolate);
      await page.setChecked('#settingsForm [name=isolate]', !st.isolate);
      const isolated = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/server/settings');
      await page.click('#settingsForm [type=submit]');
      assert.deepEqual((await isolated).postDataJSON(), { isolate: !st.isolate });
      await toastIs(page, 'Server settings saved', 'ok');
      assert.equal(!!(await apiGet(page, '/api/status')).isolate, !st.isolate);

      // An IPv6 endpoint is shown as the clients' files write it, in brackets.
      await to.cli('server-set', '--endpoint', '2001:db8::2');
      await page.reload();
      await eventually(page, () => svEndpoint.textContent, '[2001:db8::2]:' + st.port);
      await closePage(page);
    } finally {
      await to.stop();
    }
  });
}
