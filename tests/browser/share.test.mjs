// Share links in the browser: the Share link section of the detail dialog in both themes (a link
// made, its QR code read back with zbarimg as the link, the row's mark, Revoke), and the public
// page a phone opens: its QR code scans as the configuration, Download and Copy give the same
// bytes, no script of the admin page, no policy violation, and axe-core finds nothing serious.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, openPage, openDashboard, closePage, eventually, refresh, apiGet, withServer, rowOf,
  toastIs, axeFindings, animationsDone, screenshot,
} from './harness.mjs';

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-share-'));
});
after(async () => {
  await browser?.close();
  if (!process.env.KEEP) rmSync(dir, { recursive: true, force: true });
});

// The QR code shown by the element at selector, as zbarimg reads it from a screenshot.
async function scanned(page, selector, name) {
  const file = path.join(dir, name + '.png');
  // In the middle of the screen: the dialog's action bar sticks to its bottom.
  await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), selector);
  writeFileSync(file, await page.locator(selector).screenshot());
  return execFileSync('zbarimg', ['--nodbus', '--raw', '-q', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8' });
}

async function configOf(page, id) {
  const r = await page.request.get(new URL('/api/clients/' + id + '/config', page.url()).toString());
  return r.text();
}

for (const theme of ['classic', 'glass']) {
  test(theme + ': the detail dialog makes a link whose QR code is the link, marks the row, revokes', () => withServer({ theme, preset: 'ready' }, async (server) => {
    await server.cli('create', 'phone');
    const page = await openDashboard(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
    await rowOf(page, 'phone').locator('.row-open').click();
    await page.waitForSelector('#detailModal:not(.hidden)');
    await eventually(page, () => [shList.children.length, shNone.classList.contains('hidden'), shNone.textContent], [0, false, 'No active links']);
    await page.selectOption('#shExpires', '7d');
    await page.selectOption('#shUses', '3');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/clients/1/share'));
    await page.click('#shMake');
    assert.deepEqual((await sent).postDataJSON(), { expires: '7d', uses: '3' });
    await toastIs(page, 'Link made', 'ok');
    const link = await page.inputValue('#shLink');
    assert.match(link, /^http:\/\/203\.0\.113\.7:\d+\/c\/[A-Za-z0-9_-]{22}$/);
    await page.waitForFunction(() => shQR.complete && shQR.naturalWidth > 0);
    await animationsDone(page);
    assert.equal((await scanned(page, '#shQR', theme + '-link')).trim(), link);
    await screenshot(page, theme + '-share-link');

    await page.click('#shCopy');
    await toastIs(page, 'Link copied', 'ok');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
    await eventually(page, () => shList.querySelectorAll('.account-row').length, 1);
    assert.match(await page.textContent('#shList .sub'), /^expires in 7 d · 3 uses left · not used yet$/);
    const [listed] = await apiGet(page, '/api/clients/1/shares');
    assert.equal(await page.textContent('#shList .name'), listed.id);
    assert.equal(JSON.stringify(await apiGet(page, '/api/clients/1/shares')).includes(link.slice(-22)), false);

    await page.keyboard.press('Escape');
    await refresh(page);
    assert.equal(await rowOf(page, 'phone').locator('.row-marks .mark').getAttribute('title'), 'link shared');

    await rowOf(page, 'phone').locator('.row-open').click();
    await eventually(page, () => [shMade.classList.contains('hidden'), shLink.value], [true, ''], undefined);
    await eventually(page, () => shList.querySelectorAll('.account-row').length, 1);
    await page.click('#shList button');
    await toastIs(page, 'Link revoked', 'ok');
    await eventually(page, () => shList.children.length, 0);
    assert.deepEqual(await apiGet(page, '/api/clients/1/shares'), []);
    await page.keyboard.press('Escape');
    await refresh(page);
    assert.equal(await rowOf(page, 'phone').locator('.row-marks .mark').count(), 0);
    await closePage(page);
  }));
}

test('the public page: its QR code is the configuration, Download and Copy give it, axe finds nothing serious', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const page = await openPage(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.waitForSelector('#dashboard:not(.hidden)');
  const conf = await configOf(page, 1);
  const made = await (await page.request.post(new URL('/api/clients/1/share', page.url()).toString(),
    { data: { expires: '24h', uses: '1' } })).json();
  const token = made.link.split('/c/')[1];
  const scripts = [];
  page.on('request', (r) => { if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname); });
  await page.goto(server.url + '/c/' + token);
  assert.equal(await page.textContent('#clientName'), 'phone');
  await page.waitForFunction(() => qr.complete && qr.naturalWidth > 0);
  // zbarimg ends what it read with a line feed of its own.
  assert.equal((await scanned(page, '#qr', 'public')).trimEnd(), conf.trimEnd());

  // One use: the QR image counted it, and the download and the copy from here are the same use.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'phone.conf');
  assert.equal(readFileSync(await download.path(), 'utf8'), conf);
  await page.click('#copy');
  await eventually(page, () => document.getElementById('status').textContent, 'Copied. Paste it into the app as a new tunnel.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), conf);
  assert.deepEqual(scripts, ['/c/static/share.js'], 'no script of the admin page');
  assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes('PrivateKey')), false);
  assert.deepEqual(await axeFindings(page), []);
  await screenshot(page, 'share-page');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await axeFindings(page), [], scheme);
  }

  await closePage(page);
}));

// The public page and the page of a dead link in the phone's language, Persian right to left;
// a language the page does not speak keeps the English.
const publicCases = [
  [['ru-RU'], 'ru', 'ltr', 'Конфигурация VPN', 'Конфигурация VPN для phone', 'Скачать конфигурацию', 'Эта ссылка недоступна'],
  [['fa-IR'], 'fa', 'rtl', 'پیکربندی VPN', 'پیکربندی VPN برای phone', 'دانلود پیکربندی', 'این لینک در دسترس نیست'],
  [['zh-CN'], 'zh-Hans', 'ltr', 'VPN 配置', 'phone 的 VPN 配置', '下载配置文件', '此链接不可用'],
  [['zh-TW', 'de'], 'en', 'ltr', 'VPN configuration', 'VPN configuration for phone', 'Download the configuration', 'This link is not available'],
  [['en-GB', 'ru'], 'en', 'ltr', 'VPN configuration', 'VPN configuration for phone', 'Download the configuration', 'This link is not available'],
];

test('the public page speaks the phone\'s language', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  for (const [prefs, lang, dir, heading, title, download, gone] of publicCases) {
    const page = await openPage(browser, server, { locale: prefs[0] });
    await page.addInitScript((list) => {
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => list, configurable: true });
    }, prefs);
    await page.waitForSelector('#dashboard:not(.hidden)');
    const made = await (await page.request.post(new URL('/api/clients/1/share', page.url()).toString(),
      { data: { expires: '24h', uses: 'unlimited' } })).json();
    await page.goto(made.link.replace(/^https?:\/\/[^/]+/, server.url.replace(/\/$/, '')));
    const got = await page.evaluate(() => [document.documentElement.lang, getComputedStyle(document.body).direction,
      document.querySelector('h1').textContent, document.title, download.textContent, clientName.textContent,
      // The steps' indent on the side the text starts from.
      ((ol) => (getComputedStyle(document.body).direction === 'rtl' ? [ol.paddingRight, ol.paddingLeft] : [ol.paddingLeft, ol.paddingRight]).join(' '))(getComputedStyle(document.querySelector('ol')))]);
    assert.deepEqual(got, [lang, dir, heading, title, download, 'phone', '20px 0px'], prefs.join(','));
    if (dir === 'rtl') assert.deepEqual(await axeFindings(page), [], 'fa public page');
    await page.goto(server.url.replace(/\/$/, '') + '/c/AAAAAAAAAAAAAAAAAAAAAA');
    assert.equal(await page.textContent('h1'), gone, prefs.join(',') + ': dead link');
    await closePage(page);
  }
}));
