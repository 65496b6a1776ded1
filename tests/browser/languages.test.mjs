// The page in its four languages: picked from the browser's preferences or the header's switch,
// switched at runtime without a reload, Persian right to left, numbers, sizes and dates through
// Intl, the server's known messages translated and the others left as written, and nothing
// running out of its box on a 360 px phone in the languages with the longest words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, openPage, closePage, openDashboard, rowOf, withServer, eventually, repoRoot, axeFindings } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Opens the page with navigator.languages set to prefs.
async function openWithLanguages(server, prefs, opts = {}) {
  const page = await openPage(browser, server, { ...opts, locale: prefs[0] });
  await page.addInitScript((list) => {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => list, configurable: true });
  }, prefs);
  await page.reload();
  return page;
}

const htmlLang = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

const pickCases = [
  [['en-GB'], 'en', 'ltr'],
  [['ru-RU', 'en'], 'ru', 'ltr'],
  [['fa-IR'], 'fa', 'rtl'],
  [['zh-CN'], 'zh-Hans', 'ltr'],
  [['zh-SG'], 'zh-Hans', 'ltr'],
  [['zh-Hans-HK'], 'zh-Hans', 'ltr'],
  [['zh-TW', 'ru'], 'ru', 'ltr'],
  [['de-DE', 'fr'], 'en', 'ltr'],
  [['de-DE', 'fa'], 'fa', 'rtl'],
];

test('the language comes from the browser\'s preferences', () => withServer({ preset: 'fresh' }, async (server) => {
  for (const [prefs, lang, dir] of pickCases) {
    const page = await openWithLanguages(server, prefs);
    await page.waitForSelector('#setup:not(.hidden)');
    assert.deepEqual(await htmlLang(page), [lang, dir], prefs.join(','));
    assert.equal(await page.inputValue('#langSelect'), lang === 'zh-Hans' ? 'zh' : lang, prefs.join(','));
    await closePage(page);
  }
}));

// The script carries only the English the page does not hold; once loaded, the page knows all.
test('the page ends up with the whole English catalogue, in every view', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  const english = JSON.parse(fs.readFileSync(repoRoot + '/src/page/lang/en.json', 'utf8'));
  const page = await openDashboard(browser, server);
  assert.deepEqual(await page.evaluate(() => i18nEnglish), english);
  await closePage(page);
}));

// Each language's own words for a few fixed texts of the dashboard.
const words = {
  en: { tile: 'Clients', server: 'Server', online: 'online', badge: 'UP' },
  ru: { tile: 'Клиенты', server: 'Сервер', online: 'в сети', badge: 'РАБОТАЕТ' },
  fa: { tile: 'کلاینت‌ها', server: 'سرور', online: 'آنلاین', badge: 'روشن' },
  zh: { tile: '客户端', server: '服务器', online: '在线', badge: '运行中' },
};
const dashboardWords = (page) => page.evaluate(() => ({
  tile: document.querySelector('.tile-label').textContent,
  server: document.querySelector('#dashboard .card-head h2').textContent,
  sub: [...document.querySelectorAll('#clientList .row .sub')].map((s) => s.textContent).join(' | '),
  badge: document.querySelector('#ifaceBadge span').textContent,
}));
// Every text the page marks for translation, to compare before and after a round trip.
const markedTexts = (page) => page.evaluate(() => [...document.querySelectorAll('[data-i18n]')].map((e) => e.textContent)
  .concat([...document.querySelectorAll('[data-i18n-attr]')].map((e) => e.dataset.i18nAttr.split(' ')
    .map((p) => e.getAttribute(p.split(':')[0])).join('|'))));

test('the switch changes every text, lang and dir at once, keeps the choice, and comes back to the same English', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  await server.cli('create', 'laptop');
  await server.peer('phone', 5, 5 * 1024 * 1024, 1536);
  const page = await openDashboard(browser, server);
  await page.evaluate(() => { window.notReloaded = true; });
  const english = await markedTexts(page);
  for (const lang of ['ru', 'fa', 'zh', 'en']) {
    await page.selectOption('#langSelect', lang);
    await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
    const w = words[lang];
    const got = await dashboardWords(page);
    assert.equal(got.tile, w.tile, lang + ' tile');
    assert.equal(got.server, w.server, lang + ' card');
    assert.equal(got.badge, w.badge, lang + ' badge');
    assert.ok(got.sub.includes(w.online), lang + ' row sub-line: ' + got.sub);
    assert.equal((await htmlLang(page))[1], lang === 'fa' ? 'rtl' : 'ltr', lang + ' dir');
    assert.equal(await page.evaluate(() => window.notReloaded), true, lang + ': no reload');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-lang')), lang);
    if (lang !== 'en') assert.notDeepEqual(await markedTexts(page), english, lang + ' texts');
    // The quota's units named in the language, their values the server's.
    assert.equal(await page.evaluate(() => [...dQuotaUnit.options].map((o) => o.text + '=' + o.value).join(' ')),
      lang === 'ru' ? 'МБ=MB ГБ=GB ТБ=TB МиБ=MiB ГиБ=GiB ТиБ=TiB' : 'MB=MB GB=GB TB=TB MiB=MiB GiB=GiB TiB=TiB', lang + ' units');
  }
  assert.deepEqual(await markedTexts(page), english, 'English again, word for word');
  // The choice outlives a reload, whatever the browser prefers.
  await page.selectOption('#langSelect', 'fa');
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  await page.reload();
  await page.waitForSelector('#dashboard:not(.hidden)');
  assert.deepEqual(await htmlLang(page), ['fa', 'rtl']);
  assert.equal((await dashboardWords(page)).tile, words.fa.tile);
  assert.deepEqual(page.problems, []);
  await closePage(page);
}));

// Formatting in each language, against Intl's own output where the page defers to it.
const formatCases = [
  ['en', 'fmtBytes(1536)', '1.5 KB'],
  ['en', 'fmtSize(37.2e9, false)', '37.2 GB'],
  ['en', 'fmtBytes(1023)', '1023 B'],
  ['ru', 'fmtBytes(1536)', '1,5 КБ'],
  ['ru', 'fmtSize(2 ** 30, true)', '1 ГиБ'],
  ['ru', 'fmtBytes(2048 * 1024 ** 4)', '2048 ТБ'],
  ['fa', 'fmtBytes(1536)', '۱٫۵ KB'],
  ['fa', 'fmtAgo(Math.floor(Date.now() / 1000) - 3 * 3600)', '۳ ساعت پیش'],
  ['zh', 'fmtSpan(3 * 86400 + 5)', '3 天'],
  ['ru', 'fmtAgo(Math.floor(Date.now() / 1000) - 125)', '2 мин назад'],
  ['ru', "t('restore.done', { count: 3, endpoint: 'x' }).split(';')[0]", 'Восстановлено 3 клиента'],
  ['ru', "t('restore.done', { count: 21, endpoint: 'x' }).split(';')[0]", 'Восстановлен 21 клиент'],
  ['ru', "t('restore.done', { count: 11, endpoint: 'x' }).split(';')[0]", 'Восстановлено 11 клиентов'],
  ['fa', "fmtPercent(82.9, 100)", '۸۲٪'],
  ['en', "fmtPercent(82.9, 100)", '82%'],
  ['en', 'shareUsesLeft(1)', '1 use left'],
  ['en', 'shareUsesLeft(-1)', 'unlimited uses'],
  ['ru', 'shareUsesLeft(3)', 'осталось 3 использования'],
  ['ru', 'shareUsesLeft(5)', 'осталось 5 использований'],
  ['ru', "t('share.days', { count: 7 })", '7 дней'],
  ['zh', 'shareExpiresIn(7 * 86400 + 20)', '7 天后过期'],
  ['en', 'fmtRate(1500000)', '1.5 Mbit/s'],
  ['ru', 'fmtRate(1500000)', '1,5 Мбит/с'],
  ['fa', 'fmtRate(500000)', '۵۰۰ کیلوبیت بر ثانیه'],
];

// The share link and the client's own settings in each language: the detail dialog's sections
// (built again in the new language), a row's marks and the isolation switch.
const sectionWords = {
  en: { share: 'Share link', make: 'Make link', settings: 'Settings', save: 'Save settings', route: 'All traffic',
    marks: 'limited to ↓10 Mbit/s ↑1.5 Mbit/s · link shared', isolate: 'Keep clients apart' },
  ru: { share: 'Ссылка для подключения', make: 'Создать ссылку', settings: 'Настройки', save: 'Сохранить настройки',
    route: 'Весь трафик', marks: 'скорость до ↓10 Мбит/с ↑1,5 Мбит/с · есть ссылка для подключения', isolate: 'Изоляция клиентов' },
  fa: { share: 'لینک اشتراک‌گذاری', make: 'ساخت لینک', settings: 'تنظیمات', save: 'ذخیرهٔ تنظیمات', route: 'همهٔ ترافیک',
    marks: 'محدود به ↓۱۰ مگابیت بر ثانیه ↑۱٫۵ مگابیت بر ثانیه · لینک اشتراک‌گذاری دارد', isolate: 'جداسازی کلاینت‌ها' },
  zh: { share: '分享链接', make: '生成链接', settings: '设置', save: '保存设置', route: '全部流量',
    marks: '限速 ↓10 Mbit/s ↑1.5 Mbit/s · 已分享链接', isolate: '客户端隔离' },
};

test('the share link and settings sections, the rows\' marks and the isolation switch speak each language; Persian mirrors them', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone', '--rate', '10mbit/1500kbit');
  await server.cli('share', '1');
  const page = await openDashboard(browser, server);
  for (const lang of ['ru', 'fa', 'zh', 'en']) {
    await page.selectOption('#langSelect', lang);
    await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
    await rowOf(page, 'phone').locator('.row-open').click();
    await page.waitForSelector('#detailModal:not(.hidden)');
    await page.waitForSelector('#shList .account-row');
    const got = await page.evaluate(() => ({
      share: document.querySelector('#dShare h4').textContent, make: shMake.textContent,
      settings: document.querySelector('#dSettings h3').textContent, save: dSettingsSave.textContent,
      route: dRoute.selectedOptions[0].textContent,
      marks: [...document.querySelectorAll('#clientList .row .row-marks .mark')].map((m) => m.title).join(' · '),
      isolate: document.querySelector('#settingsForm [name=isolate]').closest('label').querySelector('span').textContent,
    }));
    assert.deepEqual(got, sectionWords[lang], lang);
    if (lang === 'fa') {
      // The headings start at the right, and the link's choices run from right to left.
      const [settings, heading, share, expires, make] = await page.evaluate(() => ['#dSettings', '#dSettings h3', '#dShare',
        '#shExpires', '#shMake'].map((sel) => document.querySelector(sel).getBoundingClientRect()));
      assert.ok(settings.right - heading.right < 2, 'settings heading at the right: ' + settings.right + ' / ' + heading.right);
      assert.ok(share.right - expires.right < 2, 'expiry first, at the right: ' + share.right + ' / ' + expires.right);
      assert.ok(make.right < expires.left, 'Make link left of the expiry');
      // The DNS and networks fields run right to left like the server's own (an address typed
      // still reads left to right), so their Persian hints read right; the link stays left to right.
      assert.deepEqual(await page.evaluate(() => [dDNS, dRouteList, shLink].map((e) => getComputedStyle(e).direction)), ['rtl', 'rtl', 'ltr']);
      assert.deepEqual(await axeFindings(page), [], 'fa: detail dialog');
    }
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(page.problems, []);
  await closePage(page);
}));

test('numbers, sizes, times and plural forms are written in the language', () => withServer({ preset: 'fresh' }, async (server) => {
  const page = await openPage(browser, server);
  await page.waitForSelector('#setup:not(.hidden)');
  for (const [lang, expr, want] of formatCases) {
    await page.evaluate((l) => setLanguage(l), lang);
    assert.equal(await page.evaluate((e) => eval(e), expr), want, lang + ': ' + expr);
  }
  // Dates in the language's calendar, as Intl writes them.
  for (const lang of ['en', 'ru', 'fa', 'zh']) {
    await page.evaluate((l) => setLanguage(l), lang);
    const [got, want] = await page.evaluate(() => {
      const ts = Date.UTC(2026, 11, 22, 6, 16) / 1000;
      return [fmtDate(ts), new Date(ts * 1000).toLocaleString(i18n.locale,
        { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })];
    });
    assert.equal(got, want, lang + ' date');
    if (lang === 'fa') assert.match(got, /۱۴۰۵/, 'fa: the Solar Hijri year');
  }
  await closePage(page);
}));

// Messages the server writes: the known ones in the page's language, the quoted values kept;
// any other one as written.
const serverMessages = [
  ['Client "phone" already exists', 'Клиент "phone" уже существует'],
  ['Invalid Port "99999": expected a number from 1 to 65535', 'Неверный порт "99999": нужно число от 1 до 65535'],
  ['Invalid MTU "9": expected a number from 1280 to 1500', 'Неверный MTU "9": нужно число от 1280 до 1500'],
  ['too many failed logins; try again later', 'слишком много неудачных попыток входа; повторите позже'],
  ['awg set failed: exit status 1', 'awg set failed: exit status 1'],
];

test('server messages the page knows are translated, the others stay as the server wrote them', () => withServer({ preset: 'fresh' }, async (server) => {
  const page = await openPage(browser, server);
  await page.waitForSelector('#setup:not(.hidden)');
  for (const [message, russian] of serverMessages) {
    assert.equal(await page.evaluate((m) => serverText(m), message), message, 'English keeps ' + message);
    await page.evaluate(() => setLanguage('ru'));
    assert.equal(await page.evaluate((m) => serverText(m), message), russian);
    await page.evaluate(() => setLanguage('en'));
  }
  // A refused setup field, as the page shows it beside the field.
  await page.evaluate(() => setLanguage('ru'));
  await page.click('#installDepsBtn');
  await page.waitForFunction(() => depsBadge.classList.contains('ok'));
  await page.fill('#initForm [name=port]', '99999');
  await page.click('#initForm [type=submit]');
  await page.waitForFunction(() => !initMsg.classList.contains('hidden'));
  assert.match(await page.textContent('#initMsg'), /^Неверный порт .*99999/);
  // Another language: the message beside the field follows.
  await page.selectOption('#langSelect', 'zh');
  await page.waitForFunction(() => document.documentElement.lang === 'zh-Hans');
  assert.match(await page.textContent('#initMsg'), /^端口 .*99999.* 无效/);
  await closePage(page);
}));

// What runs out of its box: a text wider than the element holding it (and not cut off on
// purpose with an ellipsis), an element reaching out of the one it sits in or past the
// viewport's edges.
const overflows = () => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > vw) out.push('page ' + document.documentElement.scrollWidth);
  for (const el of document.querySelectorAll('body *')) {
    if (!el.getClientRects().length || el.closest('.sr, .clip, .sprite, svg, .hidden')) continue;
    const s = getComputedStyle(el);
    if (s.visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    const what = el.tagName.toLowerCase() + (el.id ? '#' + el.id : el.className ? '.' + String(el.className).split(' ')[0] : '');
    if (r.right > vw + 1 || r.left < -1) out.push(what + ' reaches ' + Math.round(r.left) + '..' + Math.round(r.right));
    // Out of the box it sits in, by more than the 8 px a close button reaches into its header's
    // padding on purpose; placed boxes (menus, the chart's labels) are left out.
    let holder = el.parentElement;
    while (getComputedStyle(holder).display === 'contents') holder = holder.parentElement;
    const box = holder.getBoundingClientRect();
    if (s.position === 'static' && (r.right > box.right + 9 || r.left < box.left - 9))
      out.push(what + ' out of its box: ' + Math.round(r.left) + '..' + Math.round(r.right) + ' in ' + Math.round(box.left) + '..' + Math.round(box.right));
    // A text running out of the element that holds it; an element holding only elements is
    // judged by them (a close button may reach into its header's padding on purpose).
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    const cut = s.textOverflow === 'ellipsis' || s.overflowX !== 'visible';
    if (ownText && !cut && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && s.display !== 'inline')
      out.push(what + ' holds ' + el.scrollWidth + ' in ' + el.clientWidth + ': ' + el.textContent.trim().slice(0, 40));
  }
  return out;
};

test('a 360 px phone in Russian and Persian and a desktop in Russian: nothing runs out of its box, Persian reads right to left', () => withServer({ preset: 'ready' }, async (server) => {
  await server.cli('create', 'phone');
  await server.cli('create', 'a-rather-long-client-name-for-the-row');
  await server.peer('phone', 5, 5 * 1024 * 1024, 1536);
  for (const [lang, width] of [['ru', 360], ['fa', 360], ['ru', 1280]]) {
    const page = await openDashboard(browser, server, { viewport: { width, height: width > 1000 ? 800 : 740 } });
    await page.selectOption('#langSelect', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    assert.deepEqual(await page.evaluate(overflows), [], lang + ' ' + width + ': dashboard');
    // The server card opened (a desktop shows it open), with its menu of the rarer actions.
    if (width < 1000) await page.click('#serverToggle');
    await page.click('#moreBtn');
    await page.waitForSelector('#moreMenu:not(.hidden)');
    assert.deepEqual(await page.evaluate(overflows), [], lang + ' ' + width + ': server details and menu');
    await page.keyboard.press('Escape');
    if (lang === 'fa') {
      // Right to left: the brand at the right edge, a row's name to the right of its traffic,
      // the chart's days still running left to right.
      const [brand, name, traffic] = await page.evaluate(() => ['.brand', '#clientList .row .name', '#clientList .row .traffic']
        .map((s) => document.querySelector(s).getBoundingClientRect()));
      assert.ok(brand.right > 300, 'brand at the right: ' + brand.right);
      assert.ok(name.left > traffic.right, 'name right of the traffic');
      assert.equal(await page.evaluate(() => getComputedStyle(svChart).direction), 'ltr');
      // Its maximum reads right to left: the figure after the word, as a Persian reader reads it
      // (the server card is open from above).
      const [word, size] = await page.evaluate(() => {
        const max = document.querySelector('#svChart .chart-max');
        const range = document.createRange();
        const at = (text) => {
          const node = max.firstChild, i = node.textContent.indexOf(text);
          range.setStart(node, i);
          range.setEnd(node, i + text.length);
          return range.getBoundingClientRect().left;
        };
        return [at('بیشینه'), at('MB')];
      });
      assert.ok(word > size, 'the word right of the size: ' + word + ' ' + size);
      // The comment's speech bubble faces the other way.
      await page.request.post(new URL('/api/clients/1/comment', page.url()).toString(), { data: { comment: 'کار' } });
      await page.click('#refreshBtn');
      await page.waitForSelector('#clientList .note-line:not(.hidden)');
      assert.match(await page.evaluate(() => getComputedStyle(document.querySelector('#clientList .note-line .icon')).transform), /^matrix\(-1/);
    }
    await rowOf(page, 'phone').locator('.row-open').click();
    await page.waitForSelector('#detailModal:not(.hidden)');
    assert.deepEqual(await page.evaluate(overflows), [], lang + ' ' + width + ': detail dialog');
    await page.keyboard.press('Escape');
    await page.evaluate(() => settingsBtn.click());
    await page.waitForSelector('#settingsModal:not(.hidden)');
    assert.deepEqual(await page.evaluate(overflows), [], lang + ' ' + width + ': settings dialog');
    await page.keyboard.press('Escape');
    await page.click('#createBtn');
    await page.waitForSelector('#createModal:not(.hidden)');
    assert.deepEqual(await page.evaluate(overflows), [], lang + ' ' + width + ': create dialog');
    await eventually(page, () => document.activeElement && document.activeElement.name, 'name');
    await closePage(page);
  }
}));
