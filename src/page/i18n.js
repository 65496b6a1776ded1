// The page's languages: its texts looked up by key in the catalogue of the language in use, and
// numbers, sizes and dates written as that language writes them. The build puts the English
// catalogue (i18nEnglish, less the texts the page itself holds) and each catalogue's version
// (i18nVersions) before this file; any other language's catalogue is fetched once, when chosen.
'use strict';

// dir: the writing direction; tag: the language's name for lang= and Intl.
const pageLanguages = {
  en: { name: 'English', tag: 'en', dir: 'ltr' },
  ru: { name: 'Русский', tag: 'ru', dir: 'ltr' },
  fa: { name: 'فارسی', tag: 'fa', dir: 'rtl' },
  zh: { name: '简体中文', tag: 'zh-Hans', dir: 'ltr' },
};
const langStoreKey = 'corvane-lang';

const i18n = {
  lang: 'en',
  messages: i18nEnglish,
  locale: 'en',        // the browser's own tag when it is of the language in use ("en-GB")
  plural: null,        // Intl.PluralRules of the language in use
  numbers: new Map(),  // Intl.NumberFormat by its options, made once
  loaded: { en: i18nEnglish },
};

// The page's language for a browser preference ("ru-RU", "zh-CN"), null when the page has none.
// Chinese is Simplified only: zh-TW, zh-HK and zh-Hant stay unmatched.
function matchLanguage(tag) {
  const t = String(tag || '').toLowerCase();
  if (t.startsWith('zh')) return /^zh(-hans|-cn|-sg|$)/.test(t) ? 'zh' : null;
  const base = t.split('-')[0];
  return Object.hasOwn(pageLanguages, base) ? base : null;
}

function storedLanguage() {
  try {
    const v = localStorage.getItem(langStoreKey);
    return Object.hasOwn(pageLanguages, v || '') ? v : null;
  } catch (e) {
    return null; // storage refused (a private window's policy): the browser's preference holds
  }
}

function browserLanguages() {
  return navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
}

// The switch's choice, else the first of the browser's preferences the page speaks, else English.
function preferredLanguage() {
  const stored = storedLanguage();
  if (stored) return stored;
  for (const tag of browserLanguages()) {
    const lang = matchLanguage(tag);
    if (lang) return lang;
  }
  return 'en';
}

// The tag Intl formats with: the browser's own for the language (so an en-GB browser keeps its
// day-month order), else the language's.
function localeFor(lang) {
  const own = browserLanguages().find((tag) => matchLanguage(tag) === lang);
  return own || pageLanguages[lang].tag;
}

// The text under key, {name} replaced by vars.name (numbers written in the language's digits).
// A message with plural forms ({"one": ..., "other": ...}) is picked by vars.count.
function t(key, vars) {
  let msg = Object.hasOwn(i18n.messages, key) ? i18n.messages[key] : i18nEnglish[key];
  if (msg === undefined) return key;
  if (typeof msg === 'object') msg = msg[i18n.plural.select(Number(vars && vars.count))] ?? msg.other;
  if (!vars) return msg;
  return msg.replace(/\{(\w+)\}/g, (whole, name) => {
    if (!Object.hasOwn(vars, name)) return whole;
    const v = vars[name];
    return typeof v === 'number' ? fmtNumber(v) : String(v);
  });
}

// ---- numbers, sizes and times ----------------------------------------------------------

function numberFormat(opts) {
  const key = JSON.stringify(opts || {});
  let f = i18n.numbers.get(key);
  if (!f) {
    f = new Intl.NumberFormat(i18n.locale, opts);
    i18n.numbers.set(key, f);
  }
  return f;
}

function fmtNumber(n, opts) {
  return numberFormat(opts).format(n);
}

// v with exactly digits decimals and no grouping, as sizes are written ("1.5", "2048").
function fmtFixed(v, digits) {
  return fmtNumber(v, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
}

// Byte counts in units of 1024 named KB, MB...: one decimal below 10, whole numbers above.
function fmtBytes(n) {
  let v = Number(n);
  if (!Number.isFinite(v)) v = 0;
  const units = t('units.decimal').split(' ');
  if (v < 1024) return fmtFixed(v, 0) + ' ' + units[0];
  let u = 1;
  v /= 1024;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  return fmtFixed(v, v < 10 ? 1 : 0) + ' ' + units[u];
}

// Sizes as the server writes them: decimal units, or binary ones for a value that is a whole
// number of them and not of the decimal ones ("100 GB", "37.2 GB", "500 MiB").
function exactCount(n, base) {
  let best = 0;
  for (let unit = base; unit <= n; unit *= base) if (n % unit === 0) best = n / unit;
  return best;
}

function prefersBinary(n) {
  const dec = exactCount(n, 1000), bin = exactCount(n, 1024);
  return bin !== 0 && (dec === 0 || bin < dec);
}

function fmtSize(n, binary) {
  const base = binary ? 1024 : 1000, names = t(binary ? 'units.binary' : 'units.decimal').split(' ');
  let v = Math.max(0, Number(n) || 0);
  let k = 0;
  while (k < 6 && v >= base) {
    v /= base;
    k++;
  }
  const tenths = Math.floor(v * 10 + 1e-9) / 10;
  return fmtFixed(tenths, Number.isInteger(tenths) ? 0 : 1) + ' ' + names[k];
}

// The language's name of a unit the server writes ("GB" is "ГБ" in Russian); a name it does
// not know as it is.
function unitName(unit) {
  for (const key of ['units.decimal', 'units.binary']) {
    const i = i18nEnglish[key].split(' ').indexOf(unit);
    if (i >= 0) return t(key).split(' ')[i];
  }
  return unit;
}

// A share of a whole as a percentage, rounded down ("82%", "۸۲٪").
function fmtPercent(part, whole) {
  return fmtNumber(Math.floor(part * 100 / whole) / 100, { style: 'percent' });
}

// "3 d", "5 h", "12 min".
function fmtSpan(seconds) {
  if (seconds >= 86400) return t('span.days', { n: Math.floor(seconds / 86400) });
  if (seconds >= 3600) return t('span.hours', { n: Math.floor(seconds / 3600) });
  return t('span.minutes', { n: Math.max(1, Math.floor(seconds / 60)) });
}

// How long ago a Unix time was: "never", "just now", "59s ago", "3h ago".
function fmtAgo(ts) {
  const at = Number(ts);
  if (!at) return t('ago.never');
  const s = Math.floor(Date.now() / 1000) - at;
  if (s < 0) return t('ago.now');
  if (s < 60) return t('ago.seconds', { n: s });
  if (s < 3600) return t('ago.minutes', { n: Math.floor(s / 60) });
  if (s < 86400) return t('ago.hours', { n: Math.floor(s / 3600) });
  return t('ago.days', { n: Math.floor(s / 86400) });
}

// A Unix time as a date and time of day in the language's calendar; "—" when unset.
function fmtDate(ts) {
  const at = Number(ts);
  if (!at) return '—';
  return new Date(at * 1000).toLocaleString(i18n.locale, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

// ---- the page's static texts -----------------------------------------------------------

// The nodes a marked element holds in its text ({name} in the text, data-slot="name" on the
// child), kept from the first writing so every language places the same nodes.
const textSlots = new WeakMap();

// Writes text into el; {name} takes el's child marked data-slot="name" (a copy where the name
// comes again), so a text may hold code, bold or a painted value without any markup in it.
function writeText(el, text) {
  let slots = textSlots.get(el);
  if (!slots) {
    slots = new Map([...el.children].filter((c) => c.dataset.slot).map((c) => [c.dataset.slot, c]));
    textSlots.set(el, slots);
  }
  if (!slots.size) {
    if (el.textContent !== text) el.textContent = text;
    return;
  }
  const used = new Set();
  const nodes = text.split(/(\{\w+\})/).filter(Boolean).map((part) => {
    const slot = /^\{\w+\}$/.test(part) && slots.get(part.slice(1, -1));
    if (!slot) return document.createTextNode(part);
    if (used.has(slot)) return slot.cloneNode(true);
    used.add(slot);
    return slot;
  });
  el.replaceChildren(...nodes);
}

// Writes the texts of the language in use into root's marked elements: data-i18n names the key
// of the text, data-i18n-attr pairs of attribute and key ("placeholder:search.hint title:x.y").
// The page comes in English, so a marked text that i18nEnglish lacks (the build leaves out those
// the page holds) is learnt from the page the first time, before any language writes over it.
function applyTexts(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    const key = el.dataset.i18n;
    if (!Object.hasOwn(i18nEnglish, key)) i18nEnglish[key] = el.textContent;
    writeText(el, t(key));
  }
  for (const el of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of el.dataset.i18nAttr.split(' ')) {
      const [attr, key] = pair.split(':');
      if (!Object.hasOwn(i18nEnglish, key)) i18nEnglish[key] = el.getAttribute(attr);
      const text = t(key);
      if (el.getAttribute(attr) !== text) el.setAttribute(attr, text);
    }
  }
}

// The server's messages the page knows, each with the key of its text and the names its
// groups fill in. The server's words are kept for any other message.
const knownMessages = [
  [/^Client name required$/, 'create.nameRequired'],
  [/^Client (.+) already exists$/, 'msg.clientExists', 'name'],
  [/^Client with ID (\d+) not found$/, 'msg.clientNotFound', 'id'],
  [/^too many failed logins; try again later$/, 'msg.tooManyLogins'],
  [/^admin role required$/, 'msg.adminRequired'],
  [/^sign-in required$/, 'msg.signinRequired'],
  [/^An account named (.+) exists already$/, 'msg.accountExists', 'name'],
  [/^Invalid Port (.+): expected a number from 1 to 65535$/, 'msg.badPort', 'value'],
  [/^Invalid MTU (.+): expected a number from (\d+) to (\d+)$/, 'msg.badMTU', 'value', 'min', 'max'],
  [/^Invalid PublicIP (.+): expected an IP address or a host name$/, 'msg.badHost', 'value'],
  [/^Invalid Network (.+): expected an IPv4 address with optional \/prefix \(0-32\)$/, 'msg.badNetwork', 'value'],
  [/^Invalid Interface (.+): use 1 to 15 letters, digits, '_' or '-'$/, 'msg.badInterface', 'value'],
];

// A message from the server in the language in use when the page knows it, else as written.
// The values it quotes stay as the server wrote them.
function serverText(message) {
  for (const [pattern, key, ...names] of knownMessages) {
    const m = pattern.exec(message);
    if (!m) continue;
    const vars = {};
    names.forEach((name, i) => { vars[name] = m[i + 1]; });
    return t(key, vars);
  }
  return message;
}

async function loadCatalogue(lang) {
  if (!i18n.loaded[lang]) {
    const res = await fetch('lang/' + lang + '.json?v=' + i18nVersions[lang]);
    if (!res.ok) throw new Error('lang/' + lang + '.json: ' + res.status);
    i18n.loaded[lang] = await res.json();
  }
  return i18n.loaded[lang];
}

// Makes lang the page's language: its catalogue, lang= and dir= on the document, the
// formatters, the static texts; then tells the page ("corvane-language" on document) to write
// its own texts again. A catalogue that cannot be fetched leaves the page as it was.
async function setLanguage(lang) {
  if (!Object.hasOwn(pageLanguages, lang)) lang = 'en';
  const messages = await loadCatalogue(lang);
  const info = pageLanguages[lang];
  i18n.lang = lang;
  i18n.messages = messages;
  i18n.locale = localeFor(lang);
  i18n.plural = new Intl.PluralRules(i18n.locale);
  i18n.numbers.clear();
  document.documentElement.lang = info.tag;
  document.documentElement.dir = info.dir;
  applyTexts(document);
  document.dispatchEvent(new CustomEvent('corvane-language', { detail: lang }));
}

// The switch in the header: one option per language, in its own name; a choice is kept.
function initLanguageSwitch(select) {
  if (!select) return;
  for (const [code, info] of Object.entries(pageLanguages)) {
    const opt = document.createElement('option');
    opt.value = code;
    opt.lang = info.tag;
    opt.textContent = info.name;
    select.append(opt);
  }
  select.value = i18n.lang;
  select.addEventListener('change', () => {
    const lang = select.value;
    try {
      localStorage.setItem(langStoreKey, lang);
    } catch (e) {
      // kept for this page only
    }
    setLanguage(lang).catch(() => { select.value = i18n.lang; });
  });
  document.addEventListener('corvane-language', () => { select.value = i18n.lang; });
}

i18n.plural = new Intl.PluralRules('en');
i18n.locale = localeFor('en');
// The page's first paint waits for this: English at once, another language once fetched.
const i18nReady = setLanguage(preferredLanguage()).catch(() => setLanguage('en'));
initLanguageSwitch(document.getElementById('langSelect'));
