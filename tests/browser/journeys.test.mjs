// What an administrator does with the page, end to end, in a real Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  launchBrowser, openPage, closePage, answerConfirm, eventually, refresh, settle,
  rowNames, isShown, textOf, apiGet, openDashboard, toastIs, rowOf, withServer,
  openServerPanel, openMoreMenu,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });


const dashboardPage = (server, opts) => openDashboard(browser, server, opts);

async function idOf(page, name) {
  const c = (await apiGet(page, '/api/clients')).find((x) => x.name === name);
  assert.ok(c, 'no client named ' + name);
  return c.id;
}

test('setup: the deps badge, installing, and initialising with every field empty', () => withServer({ preset: 'fresh' }, async (server) => {
  const page = await openPage(browser, server);
  await page.waitForSelector('#setup:not(.hidden)');
  assert.equal(await isShown(page, '#loading'), false);
  assert.equal(await isShown(page, '#dashboard'), false);
  await eventually(page, () => [depsBadge.textContent, depsBadge.className, installDepsBtn.disabled],
    ['Not installed', 'badge no', false]);

  await page.click('#installDepsBtn');
  await toastIs(page, 'Dependencies installed', 'ok');
  await eventually(page, () => [depsBadge.textContent, depsBadge.className, installDepsBtn.disabled, installDepsBtn.textContent.trim()],
    ['Installed', 'badge ok', true, 'Install dependencies']);

  // A value the server refuses: its message, the form stays, the button is usable again.
  await page.fill('#initForm [name=network]', '  not-a-network ');
  const refused = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/init-server');
  await page.click('#initForm [type=submit]');
  assert.equal((await refused).postDataJSON().network, 'not-a-network');
  await eventually(page, () => document.getElementById('toast').className, 'toast err');
  assert.ok((await textOf(page, '#toast')).length > 0);
  await eventually(page, () => [initForm.querySelector('[type=submit]').disabled, initForm.querySelector('[type=submit]').textContent.trim()],
    [false, 'Initialise server']);
  assert.equal(await isShown(page, '#setup'), true);
  await page.fill('#initForm [name=network]', '');
  // The sandbox has no way out, so the public address cannot be detected and must be given.
  await page.fill('#initForm [name=public_ip]', '203.0.113.7');

  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/init-server');
  await page.click('#initForm [type=submit]');
  const req = await sent;
  assert.equal(req.method(), 'POST');
  const { network6, ...rest } = req.postDataJSON();
  assert.deepEqual(rest, { interface: '', network: '', port: '', public_ip: '203.0.113.7', dns: '', mtu: '',
    awg_version: '', signature: '', isolate: 'on' });
  // The IPv6 field comes filled with a unique local /64 drawn for this server.
  assert.match(network6, /^fd[0-9a-f]{2}:[0-9a-f]{1,4}:[0-9a-f]{1,4}::\/64$/);
  await toastIs(page, 'Server initialised', 'ok');
  await page.waitForSelector('#dashboard:not(.hidden)');
  assert.equal(await isShown(page, '#setup'), false);
  await eventually(page, () => [stTotal.textContent, stActive.textContent, stOnline.textContent], ['0', '0', '0']);
  await eventually(page, () => [clientEmpty.classList.contains('hidden'), clientNoMatch.classList.contains('hidden')], [false, true]);
  const st = await apiGet(page, '/api/status');
  assert.equal(await textOf(page, '#svIface'), st.interface);
  assert.ok(st.interface, 'defaults applied by the server');
  assert.equal(st.isolate, true, 'a new server keeps its clients apart');
  await closePage(page);
}));

test('dashboard: tiles and server card show the status', () => withServer({ preset: 'ready' }, async (server) => {
  for (const n of ['alpha', 'beta', 'gamma']) await server.cli('create', n);
  await server.cli('disable', '2');
  await server.peer('gamma', 5, 2048, 1024);
  const page = await dashboardPage(server);
  const st = await apiGet(page, '/api/status');
  await eventually(page, () => [stTotal.textContent, stActive.textContent, stOnline.textContent], ['3', '2', '1']);
  assert.deepEqual(
    await page.evaluate(() => [svIface.textContent, svEndpoint.textContent, svNetwork.textContent, svKey.textContent]),
    [st.interface, st.public_ip + ':' + st.port, st.network + (st.network6 ? ' · ' + st.network6 : ''), st.public_key]);
  assert.equal(await textOf(page, '#svProto'), 'AmneziaWG 1.0');
  assert.deepEqual(await page.evaluate(() => [ifaceBadge.className, ifaceBadge.textContent.trim()]),
    st.interface_up ? ['badge up', 'UP'] : ['badge down', 'DOWN']);
  assert.deepEqual(await rowNames(page), ['gamma', 'alpha', 'beta']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#clientList .dot')].map((d) => d.className)),
    ['dot online', 'dot', 'dot disabled']);

  const asked = answerConfirm(page, true);
  await openServerPanel(page);
  await page.click('[data-server=stop]');
  await asked;
  await toastIs(page, 'Server stopped', 'ok');
  await eventually(page, () => [ifaceBadge.className, ifaceBadge.textContent.trim()], ['badge down', 'DOWN']);
  await page.click('[data-server=start]');
  await toastIs(page, 'Server started', 'ok');
  await eventually(page, () => [ifaceBadge.className, ifaceBadge.textContent.trim()], ['badge up', 'UP']);
  await closePage(page);
}));

test('create: toast with the stored name, then the detail dialog with QR and download', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await dashboardPage(server);
  await page.click('#createBtn');
  await page.waitForSelector('#createModal:not(.hidden)');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  await page.fill('#createForm [name=name]', '  my phone ');
  await page.click('#createForm [type=submit]');
  await toastIs(page, 'Client “my_phone” created', 'ok');
  await page.waitForSelector('#detailModal:not(.hidden)');
  assert.equal(await isShown(page, '#createModal'), false);
  assert.equal(await page.inputValue('#createForm [name=name]'), '');
  const id = await idOf(page, 'my_phone');
  assert.equal(await textOf(page, '#dName'), 'my_phone');
  assert.equal(await textOf(page, '#dStatus'), 'Active · idle');
  assert.equal(await textOf(page, '#dHandshake'), 'never');
  const qr = await page.evaluate(() => dQR.getAttribute('src'));
  assert.match(qr, new RegExp('^/api/clients/' + id + '/qr\\?t=\\d+$'));
  await page.waitForFunction(() => dQR.complete && dQR.naturalWidth > 0);
  assert.deepEqual(await page.evaluate(() => [dDownload.getAttribute('href'), dDownload.getAttribute('download')]),
    ['/api/clients/' + id + '/config', 'my_phone.conf']);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dDownload')]);
  assert.equal(download.suggestedFilename(), 'my_phone.conf');
  assert.match(readFileSync(await download.path(), 'utf8'), /\[Interface\]/);
  assert.deepEqual(await rowNames(page), ['my_phone']);

  // A rejected name reports the server's message and leaves the dialog open.
  await page.keyboard.press('Escape');
  await page.click('#createBtn');
  await page.fill('#createForm [name=name]', 'my phone');
  await page.click('#createForm [type=submit]');
  await eventually(page, () => document.getElementById('toast').className, 'toast err');
  assert.ok((await textOf(page, '#toast')).length > 0);
  assert.equal(await isShown(page, '#createModal'), true);
  assert.deepEqual(await rowNames(page), ['my_phone']);
  await closePage(page);
}));

test('toggle: disabling, and a failed enable flips the switch back', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'laptop');
  const page = await dashboardPage(server, { pause: true });
  const box = rowOf(page, 'laptop').locator('input[type=checkbox]');
  assert.equal(await box.isChecked(), true);
  await box.click();
  await toastIs(page, 'Client disabled', 'ok');
  await eventually(page, () => document.querySelector('#clientList .dot').className, 'dot disabled');
  assert.equal(await box.isChecked(), false);
  assert.equal((await apiGet(page, '/api/clients'))[0].is_enabled, 'DISABLED');

  // Enabled on the host after the page last looked: the page's enable is refused.
  await server.cli('enable', String(await idOf(page, 'laptop')));
  await box.click();
  await eventually(page, () => document.getElementById('toast').className, 'toast err');
  assert.match(await textOf(page, '#toast'), /already ACTIVE/);
  assert.equal(await box.isChecked(), false);
  assert.equal(await box.isDisabled(), false);
  await refresh(page);
  assert.equal(await box.isChecked(), true);
  assert.equal(await page.evaluate(() => document.querySelector('#clientList .switch').title), 'Enabled');
  await closePage(page);
}));

test('comment: edit, cancel and save', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'tablet');
  const page = await dashboardPage(server);
  await rowOf(page, 'tablet').click();
  await page.waitForSelector('#detailModal:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => [dCommentView.textContent, dCommentView.classList.contains('muted')]),
    ['— no comment —', true]);
  await page.click('#dCommentEdit');
  assert.equal(await isShown(page, '#dCommentEditor'), true);
  assert.equal(await isShown(page, '#dCommentEdit'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dCommentText');
  await page.fill('#dCommentText', 'not kept');
  await page.click('#dCommentCancel');
  assert.equal(await isShown(page, '#dCommentEditor'), false);
  assert.equal(await textOf(page, '#dCommentView'), '— no comment —');

  await page.click('#dCommentEdit');
  assert.equal(await page.inputValue('#dCommentText'), '');
  await page.fill('#dCommentText', "  Kid's tablet <b>x</b>  ");
  await page.click('#dCommentSave');
  await toastIs(page, 'Comment saved', 'ok');
  assert.deepEqual(await page.evaluate(() => [dCommentView.textContent, dCommentView.classList.contains('muted')]),
    ["Kid's tablet <b>x</b>", false]);
  assert.equal(await isShown(page, '#dCommentEditor'), false);
  assert.equal((await apiGet(page, '/api/clients'))[0].comment, "Kid's tablet <b>x</b>");
  // The row's note follows at the next refresh; editing again starts from the saved text.
  await page.click('#dCommentEdit');
  assert.equal(await page.inputValue('#dCommentText'), "Kid's tablet <b>x</b>");
  await page.click('#dCommentCancel');
  await page.keyboard.press('Escape');
  await refresh(page);
  const note = rowOf(page, 'tablet').locator('.note-line');
  assert.equal(await note.isVisible(), true);
  assert.equal(await note.textContent(), "Kid's tablet <b>x</b>");
  assert.equal(await note.getAttribute('title'), "Kid's tablet <b>x</b>");
  await closePage(page);
}));

test('reset stats: Cancel keeps the totals, OK zeroes them and reopens the dialog', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'desk');
  await server.peer('desk', 3, 5 * 1024 * 1024, 1536);
  const page = await dashboardPage(server);
  await refresh(page);
  await rowOf(page, 'desk').click();
  await page.waitForSelector('#detailModal:not(.hidden)');
  assert.deepEqual(await page.evaluate(() => [dRx.textContent, dTx.textContent]), ['5.0 MB', '1.5 KB']);
  assert.notEqual(await textOf(page, '#dSince'), '—');

  let resets = 0;
  page.on('request', (r) => { if (r.url().endsWith('/stats/reset')) resets++; });
  const asked = answerConfirm(page, false);
  await page.click('#dResetStats');
  assert.equal(await asked, 'Reset accumulated traffic stats for this client?');
  await settle(page);
  assert.equal(resets, 0);

  const asked2 = answerConfirm(page, true);
  await page.click('#dResetStats');
  await asked2;
  await toastIs(page, 'Stats reset', 'ok');
  await eventually(page, () => [dRx.textContent, dTx.textContent], ['0 B', '0 B']);
  assert.equal(resets, 1);
  assert.equal(await isShown(page, '#detailModal'), true);
  assert.deepEqual(await rowOf(page, 'desk').locator('.traffic .val').allTextContents(), ['0 B', '0 B']);
  await closePage(page);
}));

test('delete: Cancel keeps the client, OK removes it', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'old');
  await server.cli('create', 'keep');
  const page = await dashboardPage(server);
  await rowOf(page, 'old').click();
  const asked = answerConfirm(page, false);
  await page.click('#dDelete');
  assert.equal(await asked, 'Delete client “old”? This cannot be undone.');
  await settle(page);
  assert.equal(await isShown(page, '#detailModal'), true);
  assert.deepEqual(await rowNames(page), ['old', 'keep']);

  const asked2 = answerConfirm(page, true);
  await page.click('#dDelete');
  await asked2;
  await toastIs(page, 'Client deleted', 'ok');
  assert.equal(await isShown(page, '#detailModal'), false);
  await eventually(page, () => [...document.querySelectorAll('#clientList .name')].map((n) => n.textContent), ['keep']);
  assert.deepEqual((await apiGet(page, '/api/clients')).map((c) => c.name), ['keep']);
  await eventually(page, () => stTotal.textContent, '1');
  await closePage(page);
}));

test('sync: Cancel syncs without restart, OK with restart', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await dashboardPage(server);
  await openServerPanel(page);
  for (const [accept, restart, message] of [[false, false, 'Config synced'], [true, true, 'Config synced & restarted']]) {
    const asked = answerConfirm(page, accept);
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/server/sync');
    await page.click('#syncBtn');
    assert.equal(await asked, 'Rebuild interface config from the registry.\n\nRestart the service to apply now?');
    const req = await sent;
    assert.deepEqual(req.postDataJSON(), { restart }, 'answer ' + accept);
    assert.equal(req.headers()['content-type'], 'application/json');
    await toastIs(page, message, 'ok');
    await eventually(page, () => syncBtn.disabled, false);
  }
  await closePage(page);
}));

test('filters and search work without a request and show the right empty state', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await dashboardPage(server);
  await eventually(page, () => [clientEmpty.classList.contains('hidden'), clientNoMatch.classList.contains('hidden')], [false, true]);
  assert.equal(await textOf(page, '#clientEmptyText'), 'No clients yet — create one.');

  for (const n of ['alpha', 'beta', 'gamma', 'delta']) await server.cli('create', n);
  await server.cli('disable', '2');
  await server.peer('gamma', 10, 100, 100);
  await refresh(page);
  const c = await apiGet(page, '/api/clients');
  const ipOfDelta = c.find((x) => x.name === 'delta').ip;
  let requests = 0;
  page.on('request', () => requests++);

  // Hiding a row removes it and leaves the others where they are: no row is re-inserted.
  await page.evaluate(() => {
    window.__added = [];
    document.querySelectorAll('#clientList .row').forEach((r) => { r.__kept = true; });
    window.__listObserver = new MutationObserver((l) => {
      for (const m of l) for (const n of m.addedNodes) window.__added.push(n.textContent.trim().slice(0, 20) + ' at ' + performance.now());
    });
    window.__listObserver.observe(document.getElementById('clientList'), { childList: true });
  });
  await page.click('.filter:has(#hideDisabled)');
  assert.deepEqual(await page.evaluate(async () => {
    await Promise.resolve();
    window.__listObserver.disconnect();
    return [window.__added, [...document.querySelectorAll('#clientList .row')].every((r) => r.__kept)];
  }), [[], true]);
  await page.click('.filter:has(#hideDisabled)');

  const cases = [
    { name: 'everything', search: '', offline: false, disabled: false, rows: ['gamma', 'alpha', 'beta', 'delta'] },
    { name: 'hide offline', search: '', offline: true, disabled: false, rows: ['gamma'] },
    { name: 'hide disabled', search: '', offline: false, disabled: true, rows: ['gamma', 'alpha', 'delta'] },
    { name: 'search by name, any case', search: '  ALP ', offline: false, disabled: false, rows: ['alpha'] },
    { name: 'search by IP', search: ipOfDelta, offline: false, disabled: false, rows: ['delta'] },
    { name: 'search plus filter', search: 'a', offline: false, disabled: true, rows: ['gamma', 'alpha', 'delta'] },
    { name: 'nothing matches', search: 'zzz', offline: false, disabled: false, rows: [] },
  ];
  for (const k of cases) {
    await page.fill('#clientSearch', k.search);
    if ((await page.isChecked('#hideOffline')) !== k.offline) await page.click('.filter:has(#hideOffline)');
    if ((await page.isChecked('#hideDisabled')) !== k.disabled) await page.click('.filter:has(#hideDisabled)');
    assert.deepEqual(await rowNames(page), k.rows, k.name);
    assert.deepEqual(await page.evaluate(() => [clientEmpty.classList.contains('hidden'), clientNoMatch.classList.contains('hidden')]),
      [true, k.rows.length !== 0], k.name);
  }
  assert.equal(await textOf(page, '#clientNoMatchText'), 'No clients match your filters.');
  assert.equal(requests, 0, 'filtering made requests');

  // Comments are searched too.
  await page.fill('#clientSearch', '');
  await rowOf(page, 'beta').click();
  await page.click('#dCommentEdit');
  await page.fill('#dCommentText', 'Office printer');
  await page.click('#dCommentSave');
  await toastIs(page, 'Comment saved', 'ok');
  await page.keyboard.press('Escape');
  await refresh(page);
  await page.fill('#clientSearch', 'printer');
  assert.deepEqual(await rowNames(page), ['beta']);
  await closePage(page);
}));

test('a client coming online moves to the top; registry order holds within each group', () => withServer({ preset: 'ready' }, async (server) => {
  for (const n of ['a1', 'b2', 'c3', 'd4']) await server.cli('create', n);
  const page = await dashboardPage(server);
  assert.deepEqual(await rowNames(page), ['a1', 'b2', 'c3', 'd4']);
  await server.peer('c3', 20, 10, 10);
  await refresh(page);
  assert.deepEqual(await rowNames(page), ['c3', 'a1', 'b2', 'd4']);
  await server.peer('d4', 20, 10, 10);
  await refresh(page);
  assert.deepEqual(await rowNames(page), ['c3', 'd4', 'a1', 'b2']);
  await server.peer('a1', 30, 10, 10);
  await server.peer('c3', 3600, 10, 10);
  await refresh(page);
  assert.deepEqual(await rowNames(page), ['a1', 'd4', 'b2', 'c3']);
  assert.equal(await rowOf(page, 'c3').locator('.sub').textContent().then((t) => t.split(' · ')[1]), '1h ago');
  await closePage(page);
}));

test('a refresh with unchanged data changes nothing in the page', () => withServer({ preset: 'ready' }, async (server) => {
  for (const n of ['one', 'two', 'three']) await server.cli('create', n);
  await server.cli('disable', '3');
  await server.peer('two', 10, 4096, 512);
  const page = await dashboardPage(server, { pause: true });
  await rowOf(page, 'one').click();
  await page.click('#dCommentEdit');
  await page.fill('#dCommentText', 'with a note');
  await page.click('#dCommentSave');
  await toastIs(page, 'Comment saved', 'ok');
  await page.keyboard.press('Escape');
  await refresh(page);
  await refresh(page);

  const watch = () => page.evaluate(() => {
    window.__mutations = [];
    window.__observer?.disconnect();
    window.__observer = new MutationObserver((list) => {
      for (const m of list) window.__mutations.push(m.type + ' ' + (m.target.id || m.target.className || m.target.nodeName) + ' ' + (m.attributeName || ''));
    });
    window.__observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const seen = () => page.evaluate(() => window.__mutations);
  await watch();
  await refresh(page);
  await refresh(page);
  assert.deepEqual(await seen(), []);

  // The observer does see a real change.
  await server.cli('disable', '1');
  await refresh(page);
  const changed = await seen();
  assert.ok(changed.some((m) => m.startsWith('attributes dot')), 'disabling repaints the dot: ' + changed.join(', '));
  assert.ok(changed.length > 0 && changed.length < 12, 'only the changed parts are written: ' + changed.join(', '));
  await closePage(page);
}));

test('names and comments with markup are shown as text', () => withServer({ preset: 'ready' }, async (server) => {
  const evil = '<img src=x onerror=alert(1)>';
  await server.rawClient(evil);
  const page = await dashboardPage(server);
  assert.deepEqual(await rowNames(page), [evil]);
  assert.equal(await page.locator('#clientList img').count(), 0);
  const row = page.locator('#clientList .row').first();
  assert.equal(await page.getByRole('button', { name: evil }).count(), 1, 'the row button is named after the client');
  assert.equal(await row.locator('input').getAttribute('aria-label'), 'Enable ' + evil);
  await row.click();
  await page.waitForSelector('#detailModal:not(.hidden)');
  assert.equal(await textOf(page, '#dName'), evil);
  assert.equal(await page.locator('#dName *').count(), 0);
  await page.click('#dCommentEdit');
  await page.fill('#dCommentText', '<script>alert(2)</script><img src=y onerror=alert(3)>');
  await page.click('#dCommentSave');
  await toastIs(page, 'Comment saved', 'ok');
  assert.equal(await textOf(page, '#dCommentView'), '<script>alert(2)</script><img src=y onerror=alert(3)>');
  const asked = answerConfirm(page, false);
  await page.click('#dDelete');
  assert.equal(await asked, 'Delete client “' + evil + '”? This cannot be undone.');
  await page.keyboard.press('Escape');
  await refresh(page);
  assert.equal(await page.locator('#clientList img, #clientList script, #detailModal script').count(), 0);
  await settle(page);
  await closePage(page); // fails on any alert()
}));

test('dialogs close on data-close, the backdrop and Escape, not on a click in the card', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const page = await dashboardPage(server);
  const row = rowOf(page, 'phone');
  const cases = [
    { name: 'close button', open: () => row.click(), modal: '#detailModal', close: () => page.click('#detailModal .sheet-head [data-close]') },
    { name: 'cancel button', open: () => page.click('#createBtn'), modal: '#createModal', close: () => page.click('#createForm button[data-close]') },
    { name: 'backdrop', open: () => row.click(), modal: '#detailModal', close: () => page.mouse.click(5, 5) },
    { name: 'Escape', open: () => page.click('#createBtn'), modal: '#createModal', close: () => page.keyboard.press('Escape') },
  ];
  for (const k of cases) {
    await k.open();
    await page.waitForSelector(k.modal + ':not(.hidden)');
    await page.click(k.modal + ' h2');
    assert.equal(await isShown(page, k.modal), true, k.name + ': click in the card');
    assert.equal(await page.evaluate(() => document.querySelector('main').inert), true, k.name + ': page behind is inert');
    await k.close();
    assert.equal(await isShown(page, k.modal), false, k.name);
    assert.equal(await page.evaluate(() => document.querySelector('main').inert), false, k.name + ': page usable again');
  }
  // Keyboard: Enter and Space on a focused row's button open it, and closing gives the focus back.
  for (const key of ['Enter', ' ']) {
    await row.locator('.row-open').focus();
    await page.keyboard.press(key);
    assert.equal(await isShown(page, '#detailModal'), true, key);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'row-open', key + ': focus back on the row');
  }
  await closePage(page);
}));

test('a newer toast replaces the older one and restarts its 3200 ms', () => withServer({ preset: 'ready' }, async (server) => {
  const page = await dashboardPage(server, { pause: true });
  await page.evaluate(() => toast('first', 'ok'));
  await page.clock.runFor(2000);
  await page.evaluate(() => toast('second', 'err'));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').className]), ['second', 'toast err']);
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('hidden')), false);
  await page.clock.runFor(300);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('hidden')), true);
  await page.evaluate(() => toast('plain'));
  assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast');
  await closePage(page);
}));

test('failed requests: the message shown, and a failed refresh keeps what is on screen', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'kept');

  // The start request failing replaces the loading area's content.
  const first = await openPage(browser, server, {
    beforeLoad: (p) => p.route((u) => u.pathname === '/api/setup-status',
      (r) => r.fulfill({ status: 503, contentType: 'text/plain', body: 'backend asleep\n' })),
  });
  await eventually(first, () => [loading.textContent, loading.classList.contains('hidden')], ['Error: backend asleep', false]);
  assert.equal(await isShown(first, '#setup') || await isShown(first, '#dashboard'), false);
  await closePage(first);

  const page = await dashboardPage(server, { pause: true });
  const replies = [
    { name: 'JSON error member', status: 400, type: 'application/json; charset=utf-8', body: '{"error":"Client with ID 9 not found"}\n', want: 'Client with ID 9 not found' },
    { name: 'plain text body', status: 404, type: 'text/plain; charset=utf-8', body: '404 page not found\n', want: '404 page not found' },
    { name: 'JSON without error', status: 500, type: 'application/json', body: '{}', want: 'Request failed' },
    { name: 'empty body', status: 502, type: 'text/plain', body: '', want: 'Request failed', lost: true },
    { name: 'the server answers again', status: 400, type: 'application/json', body: '{"error":"Busy"}', want: 'Busy' },
  ];
  for (const k of replies) {
    await page.route((u) => u.pathname === '/api/clients', (r) => r.fulfill({ status: k.status, contentType: k.type, body: k.body }));
    await page.click('#refreshBtn');
    await eventually(page, () => [document.getElementById('toast').textContent, document.getElementById('toast').className], [k.want, 'toast err']);
    await eventually(page, () => refreshing, null);
    assert.deepEqual(await rowNames(page), ['kept'], k.name + ': rows stay');
    assert.equal(await textOf(page, '#stTotal'), '1', k.name + ': tiles stay');
    // Only a gateway's reply (the server behind it gone) counts as a lost connection.
    assert.equal(await isShown(page, '#connLost'), !!k.lost, k.name + ': connection lost');
    await page.unroute((u) => u.pathname === '/api/clients');
  }
  await closePage(page);
}));
