// The page's catalogues (src/page/lang/<code>.json) against each other and against the page's
// sources: every language has exactly English's keys, the same {names} in each text and every
// plural form its language needs; every key is used by the page and every key the page asks
// for exists. Plain node, no browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, '..', '..', 'src', 'page');
const langDir = path.join(pageDir, 'lang');
// The language tags Intl knows each catalogue's plural rules by.
const tags = { en: 'en', ru: 'ru', fa: 'fa', zh: 'zh-Hans' };

function readCatalogues() {
  const out = {};
  for (const file of fs.readdirSync(langDir).filter((f) => f.endsWith('.json')).sort())
    out[file.slice(0, -5)] = JSON.parse(fs.readFileSync(path.join(langDir, file), 'utf8'));
  return out;
}

// Every page source but the catalogues: scripts, the page template, the themes' files.
function readSources(dir = pageDir) {
  const out = {};
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (p !== langDir) Object.assign(out, readSources(p));
    } else if (/\.(js|html\.in)$/.test(entry.name)) {
      out[path.relative(pageDir, p)] = fs.readFileSync(p, 'utf8');
    }
  }
  return out;
}

// The keys a source names: t('key', ...) calls, data-i18n="key", data-i18n-attr="attr:key ...",
// and any other quoted string that is a key (tables of keys, as the known server messages).
function keysNamed(text, known) {
  const asked = new Set(), named = new Set();
  for (const m of text.matchAll(/\bt\(\s*(['"])([\w.-]+)\1/g)) asked.add(m[2]);
  for (const m of text.matchAll(/data-i18n="([\w.-]+)"/g)) asked.add(m[1]);
  for (const m of text.matchAll(/data-i18n-attr="([^"]*)"/g))
    for (const pair of m[1].split(/\s+/).filter(Boolean)) asked.add(pair.split(':')[1]);
  for (const m of text.matchAll(/(['"])([\w.-]+)\1/g)) if (known.has(m[2])) named.add(m[2]);
  return { asked, named };
}

const names = (text) => new Set([...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]));
const sameSet = (a, b) => a.size === b.size && [...a].every((x) => b.has(x));
const forms = (msg) => (typeof msg === 'object' && msg ? Object.values(msg) : [msg]);

// One line per fault found; empty when the catalogues and the sources agree.
function catalogueFaults(catalogues, sources) {
  const faults = [];
  const english = catalogues.en;
  const keys = new Set(Object.keys(english));
  for (const [lang, cat] of Object.entries(catalogues)) {
    const categories = new Intl.PluralRules(tags[lang] || lang).resolvedOptions().pluralCategories;
    for (const key of keys) if (!Object.hasOwn(cat, key)) faults.push(`${lang}: lacks ${key}`);
    for (const [key, msg] of Object.entries(cat)) {
      if (!keys.has(key)) {
        faults.push(`${lang}: ${key} is not an English key`);
        continue;
      }
      if (forms(msg).some((f) => typeof f !== 'string' || f.trim() === '')) faults.push(`${lang}: ${key} is empty`);
      if (typeof msg === 'object' && msg) {
        for (const c of categories) if (!Object.hasOwn(msg, c)) faults.push(`${lang}: ${key} lacks the plural form ${c}`);
        for (const c of Object.keys(msg)) if (!categories.includes(c)) faults.push(`${lang}: ${key} has a plural form ${c} the language lacks`);
      }
      const want = names(forms(english[key]).join(' '));
      for (const f of forms(msg)) {
        if (!sameSet(names(f), want)) faults.push(`${lang}: ${key} names {${[...names(f)]}} where English names {${[...want]}}`);
      }
    }
  }
  const used = new Set();
  for (const [file, text] of Object.entries(sources)) {
    const { asked, named } = keysNamed(text, keys);
    for (const key of asked) {
      used.add(key);
      if (!keys.has(key)) faults.push(`${file}: asks for ${key}, which English lacks`);
    }
    for (const key of named) used.add(key);
  }
  for (const key of keys) if (!used.has(key)) faults.push(`en: ${key} is used nowhere in the page`);
  return faults;
}

const decode = (html) => html.replace(/&(amp|lt|gt|quot|#39);/g, (m, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]);

// The page's template holds its marked texts in English, which the script learns from it
// rather than carry them twice: each must be English's text word for word.
function templateFaults(english, template) {
  const faults = [];
  for (const m of template.matchAll(/<([a-z0-9]+)\b[^<>]*\bdata-i18n="([\w.-]+)"[^<>]*>([^<]*)<\/\1>/g)) {
    const [, , key, text] = m;
    if (typeof english[key] === 'string' && decode(text) !== english[key]) faults.push(`template: ${key} reads "${decode(text)}", English "${english[key]}"`);
  }
  for (const m of template.matchAll(/<[a-z0-9]+\b[^<>]*\bdata-i18n-attr="([^"]*)"[^<>]*>/g)) {
    for (const pair of m[1].split(/\s+/).filter(Boolean)) {
      const [attr, key] = pair.split(':');
      const value = m[0].match(new RegExp('\\s' + attr + '="([^"]*)"'));
      if (!value) faults.push(`template: ${key} marks ${attr}, which the element lacks`);
      else if (decode(value[1]) !== english[key]) faults.push(`template: ${key} reads "${decode(value[1])}" in ${attr}, English "${english[key]}"`);
    }
  }
  return faults;
}

test('the catalogues hold the same keys and the page uses each of them', () => {
  const catalogues = readCatalogues();
  assert.deepEqual(Object.keys(catalogues).sort(), Object.keys(tags).sort());
  assert.deepEqual(catalogueFaults(catalogues, readSources()), []);
  assert.deepEqual(templateFaults(catalogues.en, fs.readFileSync(path.join(pageDir, 'index.html.in'), 'utf8')), []);
});

// The check itself, on small catalogues each with one fault.
const brokenCases = [
  ['a key missing', { en: { a: 'A', b: 'B' }, ru: { a: 'А' } }, "t('a'); t('b')", ['ru: lacks b']],
  ['a key English lacks', { en: { a: 'A' }, ru: { a: 'А', c: 'В' } }, "t('a')", ['ru: c is not an English key']],
  ['a key nobody uses', { en: { a: 'A', b: 'B' }, ru: { a: 'А', b: 'Б' } }, "t('a')", ['en: b is used nowhere in the page']],
  ['a key the page asks for', { en: { a: 'A' }, ru: { a: 'А' } }, "t('a'); t('zz')", ['page.js: asks for zz, which English lacks']],
  ['an attribute key missing', { en: { a: 'A' }, ru: { a: 'А' } }, '<i data-i18n="a" data-i18n-attr="title:q"></i>', ['page.js: asks for q, which English lacks']],
  ['another name', { en: { a: '{n} d' }, ru: { a: '{count} дн.' } }, "t('a')", ['ru: a names {count} where English names {n}']],
  ['a plural form missing', { en: { a: { one: '{count} x', other: '{count} xs' } }, ru: { a: { one: '{count} к', few: '{count} к', other: '{count} к' } } },
    "t('a')", ['ru: a lacks the plural form many']],
  ['an empty text', { en: { a: 'A' }, ru: { a: ' ' } }, "t('a')", ['ru: a is empty']],
  ['a key named in a table', { en: { a: 'A', 'msg.x': 'X' }, ru: { a: 'А', 'msg.x': 'Х' } }, "t('a'); const known = [[/x/, 'msg.x']];", []],
];

const templateCases = [
  ['the same text', '<h2 data-i18n="a">A &amp; B</h2>', []],
  ['another text', '<h2 data-i18n="a">A and B</h2>', ['template: a reads "A and B", English "A & B"']],
  ['an attribute', '<input placeholder="phone" data-i18n-attr="placeholder:p">', []],
  ['another attribute text', '<input placeholder="tablet" data-i18n-attr="placeholder:p">', ['template: p reads "tablet" in placeholder, English "phone"']],
  ['an attribute missing', '<input data-i18n-attr="title:p">', ['template: p marks title, which the element lacks']],
];

test('the check finds each kind of fault', () => {
  for (const [name, catalogues, source, want] of brokenCases)
    assert.deepEqual(catalogueFaults(catalogues, { 'page.js': source }), want, name);
  for (const [name, template, want] of templateCases)
    assert.deepEqual(templateFaults({ a: 'A & B', p: 'phone' }, template), want, name);
});
