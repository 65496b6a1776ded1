// Screenshots of both themes on a phone and a desktop, for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, openPage, closePage, screenshot, screenshotDir, animationsDone, viewports } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const looks = [
  { name: 'classic-dark', theme: 'classic', mode: 'dark' },
  { name: 'classic-light', theme: 'classic', mode: 'light' },
  { name: 'glass', theme: 'glass', mode: 'dark' },
];

async function populate(server) {
  for (const n of ['phone', 'laptop', 'tablet', 'grandma_ipad']) await server.cli('create', n);
  await server.peer('phone', 12, 812 * 1024 * 1024, 96 * 1024 * 1024);
  await server.peer('laptop', 3 * 3600, 3 * 1024 ** 3, 240 * 1024 * 1024);
  await server.cli('disable', '4');
  // Limits: a quota nearly used up, an expiry within days.
  await server.cli('limit', '1', '--quota', '1GB', '--monthly');
  await server.cli('limit', '2', '--expires', '50h');
}

// The create dialog with a name the server stores otherwise, shot as name.
async function shootCreate(page, name) {
  await page.click('#createBtn');
  await page.fill('#createForm [name=name]', 'Bob laptop (2)');
  await animationsDone(page);
  await screenshot(page, name);
  await page.keyboard.press('Escape');
}

for (const look of looks) {
  test(look.name + ': dashboard and detail dialog', async () => {
    const server = await startServer({ theme: look.theme, mode: look.mode, preset: 'ready' });
    try {
      await populate(server);
      for (const size of viewports) {
        const page = await openPage(browser, server, { viewport: { width: size.width, height: size.height }, scale: size.scale, colorScheme: 'dark' });
        await page.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 4);
        if (size.width === 390) {
          // A note on one row, so the phone shot shows that line too.
          await page.click('#clientList .row >> nth=1');
          await page.click('#dCommentEdit');
          await page.fill('#dCommentText', 'Work laptop, home office');
          await page.click('#dCommentSave');
          await page.waitForFunction(() => !dCommentSave.disabled && dCommentEditor.classList.contains('hidden'));
          await page.keyboard.press('Escape');
          await page.click('#refreshBtn');
          await page.waitForFunction(() => refreshing === null && document.querySelector('#clientList .note-line:not(.hidden)'));
        }
        await page.evaluate(() => {
          document.getElementById('toast').classList.add('hidden');
          document.activeElement?.blur();
          window.scrollTo(0, 0);
        });
        await page.mouse.move(0, 0);
        await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)));
        const base = look.name + '-' + size.width;
        await screenshot(page, base + '-dashboard');
        if (size.width < 1024) {
          await page.click('#serverToggle');
          await page.click('#moreBtn');
          await page.locator('#moreMenu').scrollIntoViewIfNeeded();
          await animationsDone(page);
          await screenshot(page, base + '-server');
          await page.keyboard.press('Escape');
          await page.click('#serverToggle');
          await page.evaluate(() => window.scrollTo(0, 0));
        }
        await page.click('#clientList .row');
        await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
        await animationsDone(page);
        await screenshot(page, base + '-detail');
        assert.equal(await page.evaluate(() => dName.textContent), 'phone');
        if (size.width === 390) {
          await page.click('#dQRZoom');
          await page.waitForFunction(() => qrFullImg.complete && qrFullImg.naturalWidth > 0);
          await animationsDone(page);
          await screenshot(page, base + '-qr-full');
          await page.keyboard.press('Escape');
          await page.keyboard.press('Escape');
          await shootCreate(page, base + '-create');
        }
        await closePage(page);
      }
      // The server gone: the banner, the dimmed figures, the unknown interface state.
      const page = await openPage(browser, server, { viewport: { width: 390, height: 844 }, scale: 2 });
      await page.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 4);
      await server.webStop();
      await page.click('#refreshBtn');
      await page.waitForFunction(() => !connLost.classList.contains('hidden') && refreshing === null);
      await animationsDone(page);
      await screenshot(page, look.name + '-390-lost');
      await server.webStart();
      await closePage(page);
    } finally {
      await server.stop();
    }
  });
}

test('setup view on a phone', async () => {
  const server = await startServer({ theme: 'classic', mode: 'dark', preset: 'fresh' });
  try {
    const page = await openPage(browser, server, { viewport: { width: 390, height: 844 }, scale: 2 });
    await page.waitForSelector('#setup:not(.hidden)');
    await screenshot(page, 'classic-dark-390-setup');
    // Installed, then a refused port: the field marked, the message beside it.
    await page.click('#installDepsBtn');
    await page.waitForFunction(() => depsBadge.textContent === 'Installed');
    await page.fill('#initForm [name=port]', '99999');
    await page.click('#initForm [type=submit]');
    await page.waitForFunction(() => !initMsg.classList.contains('hidden'));
    await page.evaluate(() => document.getElementById('toast').classList.add('hidden'));
    await animationsDone(page);
    await screenshot(page, 'classic-dark-390-setup-refused');
    await closePage(page);
    console.log('screenshots in ' + screenshotDir);
  } finally {
    await server.stop();
  }
});

// Every view in each of the page's other languages, on a phone and a desktop, for the README's
// gallery: the setup, the dashboard, the detail dialog and the create and settings dialogs.
for (const [lang, locale] of [['ru', 'ru-RU'], ['fa', 'fa-IR'], ['zh', 'zh-CN']]) {
  test(lang + ': every view on a phone and a desktop', async () => {
    const fresh = await startServer({ theme: 'classic', mode: 'dark', preset: 'fresh' });
    try {
      const page = await openPage(browser, fresh, { viewport: { width: 390, height: 844 }, scale: 2, locale });
      await page.waitForSelector('#setup:not(.hidden)');
      assert.equal(await page.evaluate(() => i18n.lang), lang);
      await animationsDone(page);
      await screenshot(page, 'lang-' + lang + '-390-setup');
      await closePage(page);
    } finally {
      await fresh.stop();
    }
    const server = await startServer({ theme: 'glass', mode: 'dark', preset: 'ready' });
    try {
      await populate(server);
      for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
        const page = await openPage(browser, server, { viewport: size, scale: size.width === 390 ? 2 : 1, locale });
        await page.waitForFunction(() => document.querySelectorAll('#clientList .row:not(.skeleton)').length === 4);
        await page.mouse.move(0, 0);
        await animationsDone(page);
        const base = 'lang-' + lang + '-' + size.width;
        await screenshot(page, base + '-dashboard');
        await page.click('#clientList .row');
        await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
        await animationsDone(page);
        await screenshot(page, base + '-detail');
        await page.keyboard.press('Escape');
        await shootCreate(page, base + '-create');
        await page.evaluate(() => settingsBtn.click());
        await page.waitForSelector('#settingsModal:not(.hidden)');
        await animationsDone(page);
        await screenshot(page, base + '-settings');
        await page.keyboard.press('Escape');
        assert.deepEqual(page.problems, []);
        await closePage(page);
      }
    } finally {
      await server.stop();
    }
  });
}
