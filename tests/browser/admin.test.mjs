// What gets in a real administrator's way: toasts over buttons, a Stop without a question, a
// server that went away, refused fields, renamed clients, lost focus, copying and scanning.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launchBrowser, openPage, closePage, answerConfirm, eventually, settle, isShown, textOf,
  apiGet, openDashboard, toastIs, rowOf, animationsDone, withServer,
  openServerPanel, openMoreMenu,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const sizes = [{ width: 390, height: 844 }, { width: 1280, height: 800 }];
const themes = [{ theme: 'classic', mode: 'dark' }, { theme: 'glass', mode: 'dark' }];

const boxOf = (page, sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}, sel);
const overlap = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const centre = (b) => [b.x + b.w / 2, b.y + b.h / 2];

// What a tap at the toast's centre would hit.
const underToast = (page) => page.evaluate(() => {
  const t = document.getElementById('toast').getBoundingClientRect();
  const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
  return hit && hit.closest('#toast') ? 'toast' : 'page';
});

async function configOf(page, id) {
  const r = await page.request.get(new URL('/api/clients/' + id + '/config', page.url()).toString());
  return r.text();
}

for (const look of themes) {
  test(look.theme + ': a visible toast takes no tap and hides no action row', () => withServer({ ...look, preset: 'ready' }, async (server) => {
    await server.cli('create', 'phone');
    for (const size of sizes) {
      const name = look.theme + ' ' + size.width;
      const page = await openDashboard(browser, server, { viewport: size });
      await page.evaluate(() => toast('on the dashboard', 'ok'));
      assert.equal(await underToast(page), 'page', name + ': dashboard');

      // A failed create: its toast shows while the admin fixes the name and presses Create.
      await page.click('#createBtn');
      await page.fill('#createForm [name=name]', 'phone');
      await page.click('#createForm [type=submit]');
      await toastIs(page, 'Client phone already exists', 'err');
      await animationsDone(page);
      assert.equal(overlap(await boxOf(page, '#toast'), await boxOf(page, '#createForm .actions')), false, name + ': create actions clear');
      assert.equal(await underToast(page), 'page', name + ': create dialog');
      const fresh = 'tab' + size.width;
      await page.fill('#createForm [name=name]', fresh);
      const sent = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/clients');
      await page.mouse.click(...centre(await boxOf(page, '#createForm [type=submit]')));
      assert.deepEqual((await sent).postDataJSON(), { name: fresh });

      // The detail sheet opens under the "created" toast: Download and Delete take their taps.
      await toastIs(page, 'Client “' + fresh + '” created', 'ok');
      await page.waitForSelector('#detailModal:not(.hidden)');
      await animationsDone(page);
      assert.equal(overlap(await boxOf(page, '#toast'), await boxOf(page, '#detailModal .connect-actions')), false, name + ': detail actions clear');
      const [download] = await Promise.all([page.waitForEvent('download'),
        boxOf(page, '#dDownload').then((b) => page.mouse.click(...centre(b)))]);
      assert.equal(download.suggestedFilename(), fresh + '.conf', name);
      assert.equal(await isShown(page, '#toast'), true, name + ': toast still up');
      const asked = answerConfirm(page, false);
      await page.locator('#dDelete').scrollIntoViewIfNeeded();
      assert.equal(overlap(await boxOf(page, '#toast'), await boxOf(page, '#dDelete')), false, name + ': Delete clear');
      await page.mouse.click(...centre(await boxOf(page, '#dDelete')));
      assert.match(await asked, /^Delete client “tab/, name);
      await closePage(page);
    }
  }));
}

test('Stop and Restart ask first, Cancel sends nothing; the buttons follow the interface', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await openDashboard(browser, server);
  const sent = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/server/')) sent.push(new URL(r.url()).pathname); });
  // Each button: on or off, and shown or hidden (the group shows what can be done now).
  const states = () => [ifaceBadge.textContent.trim(),
    ...[...document.querySelectorAll('[data-server]')].map((b) => b.dataset.server + (b.disabled ? ' off' : ' on') + (b.getClientRects().length ? '' : ' hidden'))];
  await openServerPanel(page);
  await eventually(page, states, ['UP', 'start off hidden', 'restart on', 'stop on']);

  const questions = {
    stop: 'Stop the VPN? Every client is disconnected, including this page if you reach it through the VPN.',
    restart: 'Restart the VPN? Every client is disconnected for a moment, including this page if you reach it through the VPN.',
  };
  for (const action of ['stop', 'restart']) {
    const asked = answerConfirm(page, false);
    await page.click('[data-server=' + action + ']');
    assert.equal(await asked, questions[action]);
    await settle(page);
  }
  assert.deepEqual(sent, [], 'Cancel sent a request');
  assert.deepEqual(await page.evaluate(states), ['UP', 'start off hidden', 'restart on', 'stop on']);

  const asked = answerConfirm(page, true);
  await page.click('[data-server=stop]');
  await asked;
  await toastIs(page, 'Server stopped', 'ok');
  await eventually(page, states, ['DOWN', 'start on', 'restart off hidden', 'stop off hidden']);
  await page.click('[data-server=start]'); // no question: a confirmation box here would hang the test
  await toastIs(page, 'Server started', 'ok');
  await eventually(page, states, ['UP', 'start off hidden', 'restart on', 'stop on']);
  assert.deepEqual(sent, ['/api/server/stop', '/api/server/start']);
  await closePage(page);
}));

test('a server that goes away: banner and dimmed figures until a refresh reaches it again', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const page = await openDashboard(browser, server, { pause: true });
  const lost = () => [!connLost.classList.contains('hidden'), dashboard.classList.contains('stale'),
    ifaceBadge.textContent.trim(), ifaceBadge.className];
  assert.deepEqual(await page.evaluate(lost), [false, false, 'UP', 'badge up']);

  await server.webStop();
  await page.clock.runFor(10000);
  await eventually(page, lost, [true, true, 'UNKNOWN', 'badge']);
  await toastIs(page, 'Cannot reach the server', 'err');
  assert.equal(await textOf(page, '#connLost strong'), 'Connection lost');
  assert.equal(await textOf(page, '#stTotal'), '1', 'the last figures stay, dimmed');
  assert.equal(await rowOf(page, 'phone').count(), 1);

  // The timer keeps trying; the banner, not a toast every 10 s, says it is still gone.
  await page.clock.runFor(10000);
  await eventually(page, () => refreshing, null);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('hidden')), true, 'no second toast');
  assert.deepEqual(await page.evaluate(lost), [true, true, 'UNKNOWN', 'badge']);

  await server.webStart();
  await page.clock.runFor(10000);
  await eventually(page, lost, [false, false, 'UP', 'badge up']);
  await closePage(page);
}));

test('setup: Initialise waits for the packages, and a refused field is marked and focused', () => withServer({ preset: 'fresh' }, async (server) => {
  const page = await openPage(browser, server);
  await page.waitForSelector('#setup:not(.hidden)');
  const submit = '#initForm [type=submit]';
  assert.deepEqual(await page.evaluate((s) => [document.querySelector(s).disabled, document.querySelector(s).getAttribute('aria-describedby'),
    initHint.textContent, initHint.classList.contains('hidden')], submit),
  [true, 'initHint', 'Install the dependencies first (step 1).', false]);
  await page.click('#installDepsBtn');
  await toastIs(page, 'Dependencies installed', 'ok');
  await eventually(page, (s) => [document.querySelector(s).disabled, initHint.classList.contains('hidden')], [false, true], submit);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'interface', 'the keyboard moves on to the form');

  const marks = () => page.evaluate(() => [...initForm.querySelectorAll('input')].filter((i) => i.getAttribute('aria-invalid') === 'true').map((i) => i.name));
  const cases = [
    { field: 'port', value: '99999', message: /^Invalid Port "99999"/ },
    { field: 'network', value: '10.0.0.0/33', message: /^Invalid Network "10.0.0.0\/33"/ },
    { field: 'interface', value: 'way-too-long-interface', message: /^Invalid Interface/ },
    { field: 'dns', value: 'not dns!', message: /^Invalid DNS/ },
    // The sandbox cannot detect the public address, and no placeholder stands in for it.
    { field: 'public_ip', value: '', message: /^public IP not detected: enter the address clients will connect to$/ },
  ];
  for (const k of cases) {
    await page.fill('#initForm [name=' + k.field + ']', k.value);
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/init-server');
    await page.click(submit);
    assert.equal((await refused).status(), 400, k.field);
    await eventually(page, (f) => initForm.querySelector('[name=' + f + ']').getAttribute('aria-invalid'), 'true', k.field);
    const shown = await page.evaluate((f) => {
      const input = initForm.querySelector('[name=' + f + ']');
      return { msg: initMsg.textContent, beside: input.closest('label').contains(initMsg), visible: !initMsg.classList.contains('hidden'),
        focused: document.activeElement === input, described: input.getAttribute('aria-describedby'),
        danger: getComputedStyle(initMsg).color === getComputedStyle(document.getElementById('toast')).color };
    }, k.field);
    assert.match(shown.msg, k.message, k.field);
    assert.equal(shown.msg, await textOf(page, '#toast'), k.field + ': the toast and the field say the same');
    assert.deepEqual([shown.beside, shown.visible, shown.focused, shown.described, shown.danger], [true, true, true, 'initMsg', true],
      k.field + ': beside the field, shown, focused, described, in the error colour');
    assert.deepEqual(await marks(), [k.field], k.field + ': only that field is marked');
    await page.fill('#initForm [name=' + k.field + ']', k.value ? '' : '203.0.113.7');
    assert.deepEqual(await marks(), [], k.field + ': editing the field clears its mark');
    assert.equal(await isShown(page, '#initMsg'), false, k.field);
  }
  await closePage(page);
}));

test('create: the stored name shown while typing, a blank name refused at the field', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await openDashboard(browser, server);
  await page.click('#createBtn');
  assert.match(await textOf(page, '#createHint'), /Letters, digits, -, _ and \. are kept; any other character becomes _\./);
  const cases = [
    ['bob laptop', 'bob_laptop'],
    ['  my.phone-2_x ', 'my.phone-2_x'],
    ['Zoë 📱', 'Zo___'],
    ['', null],
  ];
  for (const [typed, stored] of cases) {
    await page.fill('#createForm [name=name]', typed);
    assert.deepEqual(await page.evaluate(() => [!createPreview.classList.contains('hidden'), createStored.textContent]).then(([shown, t]) => (shown ? t : null)),
      stored, JSON.stringify(typed));
  }

  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST') posts++; });
  await page.fill('#createForm [name=name]', '   ');
  await page.click('#createForm [type=submit]');
  assert.deepEqual(await page.evaluate(() => [createMsg.textContent, createMsg.classList.contains('hidden'),
    document.activeElement.name, createForm.name.getAttribute('aria-invalid')]), ['Client name required', false, 'name', 'true']);
  assert.equal(posts, 0, 'a blank name was sent');
  await page.type('#createForm [name=name]', 'x');
  assert.equal(await page.evaluate(() => createForm.name.hasAttribute('aria-invalid')), false, 'typing clears the mark');

  // What the preview said is what the server stores.
  await page.fill('#createForm [name=name]', 'Zoë 📱');
  await page.click('#createForm [type=submit]');
  await toastIs(page, 'Client “Zo___” created', 'ok');
  assert.deepEqual((await apiGet(page, '/api/clients')).map((c) => c.name), ['Zo___']);
  await closePage(page);
}));

test('the keyboard stays on a control through its request; Escape leaves a comment edit first', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'laptop');
  const page = await openDashboard(browser, server);
  const focused = () => {
    const a = document.activeElement;
    return a.dataset.server || a.id || a.getAttribute('aria-label') || a.nodeName;
  };

  await rowOf(page, 'laptop').locator('input[type=checkbox]').focus();
  await page.keyboard.press(' ');
  await toastIs(page, 'Client disabled', 'ok');
  await eventually(page, focused, 'Enable laptop');

  const cases = [
    { button: 'restart', confirm: true, toast: 'Server restarted', after: 'restart' },
    { button: 'stop', confirm: true, toast: 'Server stopped', after: 'start' }, // Stop is off now: on to Start
    { button: 'start', confirm: null, toast: 'Server started', after: 'restart' },
  ];
  await openServerPanel(page);
  for (const k of cases) {
    await page.focus('[data-server=' + k.button + ']');
    const asked = k.confirm === null ? null : answerConfirm(page, k.confirm);
    await page.keyboard.press('Enter');
    if (asked) await asked;
    await toastIs(page, k.toast, 'ok');
    await eventually(page, focused, k.after, undefined, 10000);
  }
  await page.focus('#syncBtn');
  const asked = answerConfirm(page, false);
  await page.keyboard.press('Enter');
  await asked;
  await toastIs(page, 'Config synced', 'ok');
  await eventually(page, focused, 'syncBtn');

  let comments = 0;
  page.on('request', (r) => { if (r.url().endsWith('/comment')) comments++; });
  await rowOf(page, 'laptop').locator('.row-open').click();
  await page.click('#dCommentEdit');
  await page.keyboard.type('a draft');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [detailModal.classList.contains('hidden'), dCommentEditor.classList.contains('hidden'),
    dCommentView.textContent, document.activeElement.id]), [false, true, '— no comment —', 'dCommentEdit']);
  await page.keyboard.press('Escape');
  assert.equal(await isShown(page, '#detailModal'), false, 'the second Escape closes the dialog');
  assert.equal(comments, 0);
  await closePage(page);
}));

test('Copy puts the client configuration on the clipboard and leaves no copy in the page', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const page = await openDashboard(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
  const id = (await apiGet(page, '/api/clients'))[0].id;
  await rowOf(page, 'phone').locator('.row-open').click();
  await page.click('#dCopy');
  await toastIs(page, 'Configuration copied', 'ok');
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  const conf = await configOf(page, id);
  assert.match(conf, /\[Interface\][\s\S]*PrivateKey/);
  assert.equal(clip, conf);
  assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes('PrivateKey')), false, 'the key stays out of the DOM');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dCopy');
  await closePage(page);
}));

test('the QR code full screen, white and as large as the screen, scans as the configuration', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-qr-'));
  try {
    for (const size of sizes) {
      const page = await openDashboard(browser, server, { viewport: size });
      const id = (await apiGet(page, '/api/clients'))[0].id;
      await rowOf(page, 'phone').locator('.row-open').click();
      await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
      await page.click('#dQRZoom');
      await page.waitForFunction(() => !qrFull.classList.contains('hidden') && qrFullImg.complete && qrFullImg.naturalWidth > 0);
      await animationsDone(page);
      const shown = await page.evaluate(() => [getComputedStyle(qrFull).backgroundColor, qrFullImg.getBoundingClientRect().width, document.activeElement.id]);
      assert.equal(shown[0], 'rgb(255, 255, 255)');
      assert.ok(shown[1] >= Math.min(size.width - 32, size.height - 80) - 1, size.width + ': QR ' + shown[1] + ' px wide');
      assert.equal(shown[2], 'qrFull');
      const file = path.join(dir, size.width + '.png');
      writeFileSync(file, await page.screenshot());
      // QR codes only: a linear scanner can read a false EAN out of a row of the QR's modules.
      const decoded = execFileSync('zbarimg', ['--nodbus', '--raw', '-q', '-Sdisable', '-Sqrcode.enable', file],
        { encoding: 'utf8' });
      assert.equal(decoded.trim(), (await configOf(page, id)).trim(), size.width + ': decoded');

      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(() => [qrFull.classList.contains('hidden'), detailModal.classList.contains('hidden'), document.activeElement.id]),
        [true, false, 'dQRZoom'], 'Escape closes the QR only');
      await page.click('#dQRZoom');
      await page.mouse.click(size.width / 2, size.height / 2);
      assert.equal(await isShown(page, '#qrFull'), false, 'a tap closes it');
      assert.equal(await isShown(page, '#detailModal'), true);
      await closePage(page);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}));

// A full list painted at once: only the rows on the screen rise into place (a rise below the
// fold is never seen), and only the rows near the screen are in the page at all; a client added
// later rises wherever it lands.
test('rows rise into place where a screen shows them, and a new client always does', () => withServer({ preset: 'ready' }, async (server) => {
  const viewport = { width: 390, height: 844 };
  let page = await openDashboard(browser, server, { viewport });
  const base = await page.evaluate(() => clientsCache.length);
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      const r = await fetch('/api/clients', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'bulk' + i }) });
      if (!r.ok) throw new Error('create bulk' + i + ': ' + r.status);
    }
  }, 80 - base);
  await closePage(page);

  page = await openDashboard(browser, server, { viewport });
  const entered = await page.evaluate(() => [...document.querySelectorAll('#clientList .row:not(.skeleton)')]
    .map((r) => [r.classList.contains('enter'), r.getBoundingClientRect().top < innerHeight]));
  assert.ok(entered.length < 80 && entered.length > 10, entered.length + ' rows in the page');
  assert.deepEqual(entered.map(([rise]) => rise), entered.map(([, onScreen]) => onScreen), 'the rows on the screen rise, the rest do not');
  assert.ok(entered.some(([, onScreen]) => !onScreen), 'the list reaches below the fold');

  await page.evaluate(async () => {
    const r = await fetch('/api/clients', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'late' }) });
    if (!r.ok) throw new Error('create late: ' + r.status);
  });
  // Online, it lands at the top of the list, on the screen.
  await server.peer('late', 5, 0, 0);
  await page.evaluate(() => refreshAll());
  const late = await page.evaluate(() => {
    const row = [...document.querySelectorAll('#clientList .row')].find((r) => r.textContent.includes('late'));
    return row ? row.classList.contains('enter') : null;
  });
  assert.equal(late, true, 'a client added to a long list rises in');
  assert.deepEqual(page.problems, []);
  await closePage(page);
}));
