// Accounts in the page: the sign-in form with and without a second factor, a wrong code,
// signing out, the admin's Accounts section and a viewer's page without controls, in both
// themes; axe on the sign-in form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { launchBrowser, openPage, closePage, withServer, axeFindings, eventually } from './harness.mjs';

const SECRET = 'JBSWY3DPEHPK3PXP';
const PASSWORDS = { alice: 'alice-long-password', bob: 'bob-long-password' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The code an authenticator app shows for the base32 secret now (RFC 6238), steps away from it.
function totp(secret, steps = 0) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + steps));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function addAccounts(server) {
  await server.control('cli-input', PASSWORDS.alice + '\n', 'user', 'add', 'alice', '--password-stdin');
  await server.control('cli-input', PASSWORDS.bob + '\n', 'user', 'add', 'bob', '--role', 'viewer', '--password-stdin');
  await server.control('two-step', 'alice', SECRET);
}

async function signIn(page, name) {
  await page.waitForSelector('#signin:not(.hidden)');
  await page.fill('#signinName', name);
  await page.fill('#signinPassword', PASSWORDS[name]);
  await page.click('#signinForm [type=submit]');
}

const shown = (page, sel) => page.locator(sel).first().isVisible();

for (const theme of ['classic', 'glass']) {
  test('sign-in with a second factor, a wrong code, the Accounts section, sign-out: ' + theme, () =>
    withServer({ theme, preset: 'ready' }, async (server) => {
      await server.cli('create', 'phone');
      await addAccounts(server);
      const page = await openPage(browser, server, { reducedMotion: 'reduce' });
      await page.waitForSelector('#signin:not(.hidden)');
      assert.equal(await shown(page, '#account'), false);
      assert.deepEqual(await axeFindings(page), [], theme + ': sign-in form');
      await signIn(page, 'alice');
      await page.waitForSelector('#signinCodeField:not(.hidden)');
      assert.equal(await page.textContent('#signinMsg'), 'Enter the code your authenticator app shows');
      assert.deepEqual(await axeFindings(page), [], theme + ': sign-in form asking for the code');
      await page.fill('#signinCode', totp(SECRET, 5));
      await page.click('#signinForm [type=submit]');
      await eventually(page, () => signinMsg.textContent, 'Wrong code, or one already used: wait for the next one');
      assert.equal(await page.getAttribute('#signinCode', 'aria-invalid'), 'true');
      assert.deepEqual(await axeFindings(page), [], theme + ': sign-in form, a wrong code');
      await page.fill('#signinCode', totp(SECRET));
      await page.click('#signinForm [type=submit]');
      await page.waitForSelector('#dashboard:not(.hidden)');
      assert.equal(await page.textContent('#accountName'), 'alice');
      await page.waitForFunction(() => accountList.querySelectorAll('.account-row').length === 2);
      assert.equal(await shown(page, '#createBtn'), true);
      // The admin adds a viewer from the page.
      await page.fill('#accountForm [name=name]', 'carol');
      await page.fill('#accountForm [name=password]', 'carol-long-password');
      await page.click('#accountForm [type=submit]');
      await page.waitForFunction(() => accountList.querySelectorAll('.account-row').length === 3);
      await page.click('#signOutBtn');
      await page.waitForSelector('#signin:not(.hidden)');
      assert.equal(await shown(page, '#account'), false);
      assert.equal((await page.request.get(new URL('/api/clients', page.url()).toString())).status(), 401);
      await closePage(page);
    }));

  test("a viewer's page has no controls and asks for no secret: " + theme, () =>
    withServer({ theme, preset: 'ready' }, async (server) => {
      await server.cli('create', 'phone');
      await addAccounts(server);
      const page = await openPage(browser, server, { reducedMotion: 'reduce' });
      const asked = [];
      page.on('request', (r) => asked.push(new URL(r.url()).pathname));
      await signIn(page, 'bob');
      await page.waitForSelector('#dashboard:not(.hidden)');
      await page.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 1);
      assert.equal(await page.textContent('#accountName'), 'bob · viewer');
      for (const sel of ['#createBtn', '[data-server]', '#syncBtn', '#backupBtn', '#settingsBtn', '#accountsCard',
        '#clientList .row .switch']) {
        assert.equal(await shown(page, sel), false, sel);
      }
      await page.click('#clientList .row .row-open');
      await page.waitForSelector('#detailModal:not(.hidden)');
      for (const sel of ['#dDownload', '#dCopy', '#dDelete', '#dRename', '#dQRZoom', '#dResetStats', '#dCommentEdit', '#dLimitsSave',
        '#shMake', '#dSettings']) {
        assert.equal(await shown(page, sel), false, sel);
      }
      // The client's share links are listed for a viewer too, who can neither make nor revoke one.
      await page.waitForSelector('#shNone');
      assert.equal(await shown(page, '#dShare'), true, 'share links listed');
      assert.deepEqual(asked.filter((p) => /\/(qr|config)$|backup|accounts/.test(p)), []);
      await closePage(page);
    }));
}
