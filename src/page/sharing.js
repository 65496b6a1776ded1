// AmneziaWG Corvane: share links in the client's detail dialog. An admin makes a link that the
// client's user opens on the phone (its QR code is scanned with the camera); the dialog lists
// the client's active links with Revoke. The rows of clients with an active link say so.
// Uses app.js's api, toast, writeClipboard, isViewer and nowSeconds.
'use strict';

// Every text this part of the page shows.
const shareTexts = {
  title: 'Share link',
  expiresLabel: 'Link expires in',
  usesLabel: 'Uses',
  make: 'Make link',
  copy: 'Copy link',
  copied: 'Link copied',
  made: 'Link made',
  linkLabel: 'Share link',
  qrAlt: 'QR code of the share link',
  shownOnce: 'Shown only now: the server keeps no copy of the link.',
  none: 'No active links',
  revoke: 'Revoke',
  revoked: 'Link revoked',
  rowMark: 'link shared',
  expiries: [['1h', '1 hour'], ['24h', '24 hours'], ['7d', '7 days'], ['30d', '30 days']],
  uses: [['1', '1 use'], ['3', '3 uses'], ['10', '10 uses'], ['unlimited', 'Unlimited']],
  usesLeft: (n) => (n < 0 ? 'unlimited uses' : n === 1 ? '1 use left' : n + ' uses left'),
  // To the nearest minute: a link made for 7 days reads so a few seconds later too.
  expiresIn: (s) => 'expires in ' + fmtSpan(Math.round(s / 60) * 60),
  lastUsed: (t, from) => (t ? 'last used ' + fmtAgo(t) + (from ? ' from ' + from : '') : 'not used yet'),
  revokeLabel: (id) => 'Revoke link ' + id,
};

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
    const option = shareEl('option', { value, text });
    if (value === chosen) option.selected = true;
    select.append(option);
  }
  return select;
}

const share = {
  clientId: null,
  built: false,
};

// Builds the section once, in #dShare of the detail dialog.
function shareBuild() {
  const root = document.getElementById('dShare');
  share.expires = shareSelect('shExpires', shareTexts.expiresLabel, shareTexts.expiries, '24h');
  share.uses = shareSelect('shUses', shareTexts.usesLabel, shareTexts.uses, '1');
  share.makeBtn = shareEl('button', { id: 'shMake', class: 'btn primary small', type: 'button', text: shareTexts.make });
  share.qr = shareEl('img', { id: 'shQR', alt: shareTexts.qrAlt, width: '220', height: '220' });
  share.link = shareEl('input', { id: 'shLink', class: 'mono', type: 'text', readonly: '', 'aria-label': shareTexts.linkLabel });
  share.copyBtn = shareEl('button', { id: 'shCopy', class: 'btn small', type: 'button', text: shareTexts.copy });
  share.made = shareEl('div', { id: 'shMade', class: 'hidden' },
    shareEl('div', { class: 'qr' }, share.qr),
    shareEl('div', { class: 'limit-row' }, share.link, share.copyBtn),
    shareEl('p', { class: 'limit-usage', text: shareTexts.shownOnce }));
  share.list = shareEl('div', { id: 'shList' });
  share.none = shareEl('p', { id: 'shNone', class: 'limit-usage', text: shareTexts.none });
  root.append(
    shareEl('div', { class: 'comment-head' }, shareEl('h4', { class: 'label', text: shareTexts.title })),
    shareEl('div', { class: 'limit-row', 'data-admin': '' }, share.expires, share.uses, share.makeBtn),
    share.made, share.none, share.list);
  share.makeBtn.addEventListener('click', shareMake);
  share.copyBtn.addEventListener('click', shareCopy);
  share.built = true;
}

// The detail dialog opened on client c: its links, and no link of another client left shown.
function shareDetail(c) {
  if (!share.built) shareBuild();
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
      'aria-label': shareTexts.revokeLabel(l.id), text: shareTexts.revoke });
    revoke.addEventListener('click', () => shareRevoke(l.id, revoke));
    const sub = [shareTexts.expiresIn(l.expires_at - now), shareTexts.usesLeft(l.uses_left),
      shareTexts.lastUsed(l.last_used_at, l.last_used_from)].join(' · ');
    return shareEl('div', { class: 'account-row', 'data-link': l.id },
      shareEl('span', { class: 'account-who' }, shareEl('b', { class: 'name mono', text: l.id }),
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
    toast(shareTexts.made, 'ok');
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
    toast(shareTexts.copied, 'ok');
  } catch (e) {
    toast(e.message, 'err');
  }
}

async function shareRevoke(linkId, btn) {
  btn.disabled = true;
  try {
    await api('DELETE', '/api/shares/' + encodeURIComponent(linkId));
    toast(shareTexts.revoked, 'ok');
    refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  }
  shareLoad();
}

// The mark a client's row shows while it has an active link: [icon, words].
function shareMarks(c) {
  return c.shares > 0 ? [['i-link', shareTexts.rowMark]] : [];
}
