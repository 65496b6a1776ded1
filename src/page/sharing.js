// AmneziaWG Corvane: share links in the client's detail dialog. An admin makes a link that the
// client's user opens on the phone (its QR code is scanned with the camera); the dialog lists
// the client's active links with Revoke. The rows of clients with an active link say so.
// Uses app.js's api, toast, writeClipboard, isViewer and nowSeconds.
'use strict';

// The choices of expiry and uses, as the server takes them, with the words they are shown in.
const shareExpiries = [['1h', () => t('share.hours', { count: 1 })], ['24h', () => t('share.hours', { count: 24 })],
  ['7d', () => t('share.days', { count: 7 })], ['30d', () => t('share.days', { count: 30 })]];
const shareUses = [['1', () => t('share.uses', { count: 1 })], ['3', () => t('share.uses', { count: 3 })],
  ['10', () => t('share.uses', { count: 10 })], ['unlimited', () => t('share.unlimited')]];

function shareUsesLeft(n) {
  return n < 0 ? t('share.usesUnlimited') : t('share.usesLeft', { count: n });
}

// To the nearest minute: a link made for 7 days reads so a few seconds later too.
function shareExpiresIn(s) {
  return t('share.expiresIn', { span: fmtSpan(Math.round(s / 60) * 60) });
}

function shareLastUsed(at, from) {
  if (!at) return t('share.notUsed');
  return from ? t('share.lastUsedFrom', { ago: fmtAgo(at), from }) : t('share.lastUsed', { ago: fmtAgo(at) });
}

// One element with attributes (a key "text" sets its text) and children.
function shareEl(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

function shareSelect(id, label, choices, chosen) {
  const select = shareEl('select', { id, 'aria-label': label });
  for (const [value, text] of choices) {
    const option = shareEl('option', { value, text: text() });
    if (value === chosen) option.selected = true;
    select.append(option);
  }
  return select;
}

const share = {
  clientId: null,
  builtIn: null, // the language the section was built in
};

// Builds the section in #dShare of the detail dialog, again after a change of language (the
// dialog is closed while the language changes).
function shareBuild() {
  const root = document.getElementById('dShare');
  share.expires = shareSelect('shExpires', t('share.expiresLabel'), shareExpiries, '24h');
  share.uses = shareSelect('shUses', t('share.usesLabel'), shareUses, '1');
  share.makeBtn = shareEl('button', { id: 'shMake', class: 'btn primary small', type: 'button', text: t('share.make') });
  share.qr = shareEl('img', { id: 'shQR', alt: t('share.qrAlt'), width: '220', height: '220' });
  share.link = shareEl('input', { id: 'shLink', class: 'mono', type: 'text', readonly: '', dir: 'ltr', 'aria-label': t('share.linkLabel') });
  share.copyBtn = shareEl('button', { id: 'shCopy', class: 'btn small', type: 'button', text: t('share.copy') });
  share.made = shareEl('div', { id: 'shMade', class: 'hidden' },
    shareEl('div', { class: 'qr' }, share.qr),
    shareEl('div', { class: 'limit-row' }, share.link, share.copyBtn),
    shareEl('p', { class: 'limit-usage', text: t('share.shownOnce') }));
  share.list = shareEl('div', { id: 'shList' });
  share.none = shareEl('p', { id: 'shNone', class: 'limit-usage', text: t('share.none') });
  root.replaceChildren(
    shareEl('div', { class: 'comment-head' }, shareEl('h4', { class: 'label', text: t('share.title') })),
    shareEl('div', { class: 'limit-row', 'data-admin': '' }, share.expires, share.uses, share.makeBtn),
    share.made, share.none, share.list);
  share.makeBtn.addEventListener('click', shareMake);
  share.copyBtn.addEventListener('click', shareCopy);
  share.builtIn = i18n.lang;
}

// The detail dialog opened on client c: its links, and no link of another client left shown.
function shareDetail(c) {
  if (share.builtIn !== i18n.lang) shareBuild();
  share.clientId = c.id;
  share.made.classList.add('hidden');
  share.link.value = '';
  share.qr.removeAttribute('src');
  share.makeBtn.disabled = c.is_enabled !== 'ACTIVE';
  shareLoad();
}

async function shareLoad() {
  const id = share.clientId;
  let links = [];
  try {
    links = await api('GET', '/api/clients/' + encodeURIComponent(id) + '/shares');
  } catch (e) {
    toast(e.message, 'err');
  }
  if (id !== share.clientId) return;
  const now = nowSeconds();
  const rows = links.map((l) => {
    const revoke = shareEl('button', { class: 'btn small', type: 'button', 'data-admin': '',
      'aria-label': t('share.revokeLabel', { id: l.id }), text: t('share.revoke') });
    revoke.addEventListener('click', () => shareRevoke(l.id, revoke));
    const sub = [shareExpiresIn(l.expires_at - now), shareUsesLeft(l.uses_left),
      shareLastUsed(l.last_used_at, l.last_used_from)].join(' · ');
    return shareEl('div', { class: 'account-row', 'data-link': l.id },
      shareEl('span', { class: 'account-who' }, shareEl('b', { class: 'name mono', dir: 'ltr', text: l.id }),
        shareEl('span', { class: 'sub', text: sub })),
      revoke);
  });
  share.list.replaceChildren(...rows);
  share.none.classList.toggle('hidden', rows.length > 0);
}

async function shareMake() {
  const id = share.clientId;
  share.makeBtn.disabled = true;
  try {
    const made = await api('POST', '/api/clients/' + encodeURIComponent(id) + '/share',
      { expires: share.expires.value, uses: share.uses.value });
    if (id !== share.clientId) return;
    share.link.value = made.link;
    if (made.qr) share.qr.src = made.qr;
    share.made.classList.remove('hidden');
    toast(t('share.made'), 'ok');
    shareLoad();
    refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    share.makeBtn.disabled = false;
  }
}

async function shareCopy() {
  try {
    await writeClipboard(share.link.value);
    toast(t('share.copied'), 'ok');
  } catch (e) {
    toast(e.message, 'err');
  }
}

async function shareRevoke(linkId, btn) {
  btn.disabled = true;
  try {
    await api('DELETE', '/api/shares/' + encodeURIComponent(linkId));
    toast(t('share.revoked'), 'ok');
    refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  }
  shareLoad();
}

// The mark a client's row shows while it has an active link: [icon, words].
function shareMarks(c) {
  return c.shares > 0 ? [['i-link', t('share.rowMark')]] : [];
}
