// AmneziaWG Corvane: the client list, a windowed list. Search, filters, counts and order run over
// every client; only the rows on screen, and a screen's height above and below, are in the page.
// Each row's height follows from what it shows (fixed line heights), so every row's place is known
// without measuring; a phone gets cards, a desktop (1024 px and wider) a table of the same rows.
'use strict';

let clientsCache = [];     // last list from GET /api/clients, in server order
let searchText = '';
let hideOffline = false;
let hideDisabled = false;
let sortKey = '';          // '' is the default order: online first, then as the server lists them
let sortDir = 1;           // 1 ascending, -1 descending
const rows = new Map();    // client id -> row object, for the rows in the page
let skeletonShown = false; // the list holds placeholder rows, not client rows
let shown = [];            // the clients the list shows, in order
let tops = [];             // the top of each shown client's row, in px from the list's top
let windowQueued = false;

const wideScreen = window.matchMedia('(min-width: 1024px)');
const ROW_GAP = 8;
const TABLE_ROW = 56;      // a desktop row: one line of cells, the comment under the name
const CARD_ROW = 68;       // a phone card: name and address lines
const CARD_LINE = 18;      // each further line of a card: limits, comment

function findClient(id) {
  return clientsCache.find((c) => c.id === id);
}

// ---- what a row says -----------------------------------------------------------------------

// The client's state as one word for the badge and the State column. While the server is out of
// reach nobody is known to be online.
function clientKind(c, now) {
  if (c.disabled_by === 'expiry' || (c.expires_at && now >= c.expires_at)) return 'expired';
  if (c.disabled_by === 'quota' || (c.quota_bytes && (Number(c.quota_used) || 0) >= c.quota_bytes)) return 'quota';
  if (c.is_enabled !== 'ACTIVE') return 'disabled';
  return c.online === true && !connectionLost ? 'online' : 'idle';
}

// The key of each state's word.
const kindText = { online: 'state.online', idle: 'state.idle', disabled: 'state.disabled', expired: 'limit.expired', quota: 'limit.quotaUsed' };

// The live handshake while the interface reports one, else the latest the history holds.
const lastSeenOf = (c) => Number(c.latest_handshake) || Number(c.last_seen) || 0;

// The share of the quota used, 0 to 1 and more; -1 for a client without a quota.
function quotaShare(c) {
  return c.quota_bytes ? (Number(c.quota_used) || 0) / c.quota_bytes : -1;
}

// The bar's colour: warning from 80 %, danger once the quota is used.
function quotaLevel(share) {
  return share >= 1 ? 'qbar danger' : share >= 0.8 ? 'qbar warn' : 'qbar';
}

// An expiry within three days is announced in the warning colour.
const EXPIRY_SOON = 3 * 86400;

function rowHeight(c) {
  if (wideScreen.matches) return TABLE_ROW;
  // The limits' line holds the quota bar under its text when there is a quota.
  const limits = c.quota_bytes ? CARD_LINE + 8 : c.expires_at ? CARD_LINE : 0;
  return Math.max(CARD_ROW, 62 + limits + (c.comment ? CARD_LINE : 0));
}

// ---- order and filters ----------------------------------------------------------------------

function ipKey(ip) {
  return String(ip || '').split('.').reduce((n, part) => n * 256 + (Number(part) || 0), 0);
}

const kindRank = { online: 0, idle: 1, quota: 2, expired: 3, disabled: 4 };

// The sort keys of each column; ties keep the server's order.
const sortKeys = {
  name: (c) => String(c.name),
  ip: (c) => ipKey(c.ip),
  state: (c, now) => kindRank[clientKind(c, now)],
  seen: (c) => lastSeenOf(c),
  rx: (c) => Number(c.total_rx) || 0,
  tx: (c) => Number(c.total_tx) || 0,
  limits: (c) => quotaShare(c),
};

function matches(c, query) {
  if (hideDisabled && c.is_enabled !== 'ACTIVE') return false;
  if (hideOffline && c.online !== true) return false;
  if (!query) return true;
  return [c.name, c.ip, c.ip6, c.comment].some((v) => String(v || '').toLowerCase().includes(query));
}

function orderedClients() {
  const query = searchText.trim().toLowerCase();
  const now = nowSeconds();
  const keyOf = sortKeys[sortKey] || ((c) => (c.online === true && !connectionLost ? 0 : 1));
  const keyed = [];
  clientsCache.forEach((c, i) => {
    if (matches(c, query)) keyed.push({ c, i, k: keyOf(c, now) });
  });
  const dir = sortKey ? sortDir : 1;
  const cmp = sortKey === 'name' ? (a, b) => a.k.localeCompare(b.k) : (a, b) => (a.k < b.k ? -1 : a.k > b.k ? 1 : 0);
  keyed.sort((a, b) => dir * cmp(a, b) || a.i - b.i);
  return keyed.map((x) => x.c);
}

// ---- painting -------------------------------------------------------------------------------

function renderClients(list) {
  clientsCache = Array.isArray(list) ? list : [];
  paintClients();
}

// Filters, orders and places every client, then paints the rows in view.
function paintClients() {
  if (skeletonShown) {
    ui.clientList.replaceChildren();
    rows.clear();
    skeletonShown = false;
  }
  shown = orderedClients();
  tops = new Array(shown.length);
  let y = 0;
  for (let i = 0; i < shown.length; i++) {
    tops[i] = y;
    y += rowHeight(shown[i]) + ROW_GAP;
  }
  setStyle(ui.clientList, 'height', Math.max(0, y - ROW_GAP) + 'px');
  const total = clientsCache.length;
  setHidden(ui.clientEmpty, total !== 0);
  setHidden(ui.clientNoMatch, !(total !== 0 && shown.length === 0));
  setHidden(ui.listHead, shown.length === 0);
  setText(ui.clientCount, shown.length === total ? fmtNumber(total) : t('clients.count', { shown: shown.length, total }));
  paintSortHead();
  paintWindow(true);
}

function setStyle(node, prop, value) {
  if (node.style[prop] !== value) node.style[prop] = value;
}

// The first shown row whose bottom lies below y.
function firstRowBelow(y) {
  let lo = 0, hi = shown.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] + rowHeight(shown[mid]) <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function queueWindow() {
  if (windowQueued) return;
  windowQueued = true;
  requestAnimationFrame(() => {
    windowQueued = false;
    if (!skeletonShown) paintWindow(false);
  });
}

// Puts the rows between a screen above the view and a screen below it in place, in order;
// rows scrolled away leave the page, except one holding the keyboard's focus.
function paintWindow(fromData) {
  const top = -ui.clientList.getBoundingClientRect().top;
  const from = firstRowBelow(top - innerHeight);
  let to = from;
  while (to < shown.length && tops[to] < top + 2 * innerHeight) to++;
  const keep = new Set();
  for (let i = from; i < to; i++) keep.add(shown[i].id);
  const active = document.activeElement;
  for (const [id, row] of rows) {
    if (keep.has(id) || (row.el.contains(active) && shown.some((c) => c.id === id))) continue;
    row.el.remove();
    rows.delete(id);
    if (spareRows.length < 64 && !row.box.disabled) spareRows.push(row);
  }
  // Rows that come with new data rise into place where a screen shows them (a rise out of
  // view is never seen); rows scrolled into view just appear.
  let created = 0;
  let prev = null;
  const now = nowSeconds();
  for (let i = from; i < to; i++) {
    const c = shown[i];
    let row = rows.get(c.id);
    if (!row) {
      row = takeRow(c, created++, fromData && tops[i] < top + innerHeight);
      rows.set(c.id, row);
    }
    updateClientRow(row, c, now);
    paint(row, 'top', tops[i] + 'px', (v) => { row.el.style.top = v; });
    paint(row, 'height', rowHeight(c) + 'px', (v) => { row.el.style.height = v; });
    const want = prev ? prev.nextElementSibling : ui.clientList.firstElementChild;
    if (row.el !== want) ui.clientList.insertBefore(row.el, want);
    prev = row.el;
  }
}

// Rows scrolled away wait here to show the next clients scrolled into view (a row whose toggle
// is pending is not taken: its request still names its client).
const spareRows = [];

function takeRow(c, position, rise) {
  const row = spareRows.pop();
  if (!row) return createClientRow(c, position, rise);
  row.id = c.id;
  row.el.dataset.id = c.id;
  row.painted = {};
  applyTexts(row.el); // a spare row may have been made in another language
  setRise(row.el, position, rise);
  return row;
}

// A row that rises into place starts a little after the one above it.
function setRise(node, position, rise) {
  node.classList.toggle('enter', rise);
  node.style.animationDelay = rise ? Math.min(position, 8) * 35 + 'ms' : '';
}

function createClientRow(c, position, rise) {
  const node = ui.tplClient.content.firstElementChild.cloneNode(true);
  applyTexts(node);
  const q = (sel) => node.querySelector(sel);
  const row = {
    el: node, open: q('.row-open'), dot: q('.dot'), name: q('.name'), badge: q('.state-badge'),
    addr: q('.c-addr'), state: q('.c-state'), seen: q('.c-seen'), kind: q('.c-kind'), limits: q('.limit-line'),
    bar: q('.limit-line .qbar'), barFill: q('.limit-line .qbar i'), limitText: q('.limit-text'),
    note: q('.note-line'), noteText: q('.note-text'), rx: q('.rx > .val'), tx: q('.tx > .val'),
    sw: q('.switch'), box: q('.switch input'), marks: q('.row-marks'), painted: {},
  };
  setRise(node, position, rise);
  row.id = c.id;
  node.dataset.id = c.id;
  // The row opens the dialog wherever it is clicked, except on its switch.
  node.addEventListener('click', (ev) => {
    if (row.sw.contains(ev.target)) return;
    openDetail(row.id);
  });
  row.box.addEventListener('change', () => toggleClient(row.id, row.box));
  return row;
}

// The limits line: "expires in 2 d" (warning colour within 3 days) and the quota's share.
function paintLimits(row, c, now) {
  const share = quotaShare(c);
  const exp = Number(c.expires_at) || 0;
  const soon = exp && exp > now && exp - now <= EXPIRY_SOON;
  paint(row, 'limits', limitNote(c, now) + (soon ? '!' : ''), () => {
    row.limits.classList.toggle('hidden', !exp && share < 0);
    row.limits.classList.toggle('with-bar', share >= 0);
    const parts = [];
    if (exp) {
      const e = document.createElement('span');
      e.className = now >= exp ? 'lim-exp over' : soon ? 'lim-exp soon' : 'lim-exp';
      e.textContent = now >= exp ? t('limit.expired') : t('limit.expiresIn', { span: fmtSpan(exp - now) });
      parts.push(e);
    }
    if (share >= 0) {
      if (parts.length) parts.push(' · ');
      const u = document.createElement('span');
      u.className = share >= 1 ? 'lim-quota over' : share >= 0.8 ? 'lim-quota soon' : 'lim-quota';
      u.textContent = limitNote({ quota_bytes: c.quota_bytes, quota_used: c.quota_used }, now);
      parts.push(u);
    }
    row.limitText.replaceChildren(...parts);
  });
  paint(row, 'bar', share < 0 ? '' : quotaLevel(share) + '|' + Math.min(100, Math.round(share * 100)), (v) => {
    setHidden(row.bar, v === '');
    if (v === '') return;
    const [cls, pct] = v.split('|');
    row.bar.className = cls;
    row.barFill.style.width = pct + '%';
  });
}

// The marks beside a client's name: its split tunnel or speed limit, an active share link. Each
// is an icon with its words for a screen reader and as a tooltip.
function paintMarks(row, c) {
  const marks = settingsMarks(c).concat(shareMarks(c));
  paint(row, 'marks', marks.map((m) => m.join('|')).join('/'), () => {
    row.marks.replaceChildren(...marks.map(([icon, text]) => {
      const mark = document.createElement('span');
      mark.className = 'mark';
      mark.title = text;
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.setAttribute('class', 'icon');
      svg.setAttribute('aria-hidden', 'true');
      const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
      use.setAttribute('href', '#' + icon);
      svg.append(use);
      const sr = document.createElement('span');
      sr.className = 'sr';
      sr.textContent = ', ' + text;
      mark.append(svg, sr);
      return mark;
    }));
  });
}

function updateClientRow(row, c, now) {
  const kind = clientKind(c, now);
  const enabled = c.is_enabled === 'ACTIVE';
  paint(row, 'dot', !enabled ? 'dot disabled' : kind === 'online' ? 'dot online' : 'dot', (v) => { row.dot.className = v; });
  paint(row, 'name', String(c.name), (v) => {
    row.name.textContent = v;
    row.box.setAttribute('aria-label', t('row.enable', { name: v }));
  });
  const badge = kind === 'online' || kind === 'idle' ? '' : kind;
  paint(row, 'badge', badge, (v) => {
    row.badge.className = 'badge state-badge ' + v;
    setHidden(row.badge, v === '');
    row.badge.textContent = v ? t(kindText[v]) : '';
  });
  paint(row, 'addr', String(c.ip), (v) => { row.addr.textContent = v; });
  const seen = lastSeenOf(c);
  // A client that is off says so in its badge; the line under the name says when it was seen.
  const state = kind === 'online' ? t('state.online') : seen ? fmtAgo(seen) : '—';
  paint(row, 'state', state, (v) => { row.state.textContent = v; });
  paint(row, 'kind', kind, (v) => {
    row.el.dataset.state = v;
    row.kind.textContent = t(kindText[v]);
  });
  paint(row, 'seen', seen ? fmtAgo(seen) : t('ago.never'), (v) => { row.seen.textContent = v; });
  paintLimits(row, c, now);
  paintMarks(row, c);
  const comment = c.comment || '';
  paint(row, 'note', comment, (v) => {
    row.note.classList.toggle('hidden', v === '');
    row.open.classList.toggle('with-note', v !== '');
    row.noteText.textContent = v;
    if (v) row.note.title = v;
    else row.note.removeAttribute('title');
  });
  paint(row, 'rx', fmtBytes(c.total_rx), (v) => { row.rx.textContent = v; });
  paint(row, 'tx', fmtBytes(c.total_tx), (v) => { row.tx.textContent = v; });
  paint(row, 'title', t(enabled ? 'row.enabled' : 'row.disabled'), (v) => { row.sw.title = v; });
  // While a toggle is pending the checkbox shows what the user asked for.
  if (!row.box.disabled && row.box.checked !== enabled) row.box.checked = enabled;
}

// ---- the table's header ---------------------------------------------------------------------

function paintSortHead() {
  for (const btn of ui.sortBtns) {
    const on = btn.dataset.sort === sortKey;
    const dir = on ? (sortDir > 0 ? 'ascending' : 'descending') : '';
    if ((btn.dataset.dir || '') !== dir) {
      if (dir) btn.dataset.dir = dir;
      else delete btn.dataset.dir;
    }
    const label = t(dir === 'ascending' ? 'list.sortedAsc' : dir ? 'list.sortedDesc' : 'list.sort', { label: btn.textContent });
    if (btn.getAttribute('aria-label') !== label) btn.setAttribute('aria-label', label);
  }
}

// A column sorts ascending, then descending, then back to the default order.
function sortBy(key) {
  if (sortKey !== key) {
    sortKey = key;
    sortDir = 1;
  } else if (sortDir > 0) {
    sortDir = -1;
  } else {
    sortKey = '';
  }
  paintClients();
}

// The row of the client shown at index i of the list, brought into the page (scrolled to if
// needed); null past the list's end.
function rowAt(i) {
  if (i < 0 || i >= shown.length) return null;
  const rect = ui.clientList.getBoundingClientRect();
  const y = rect.top + tops[i];
  if (y < 0 || y + rowHeight(shown[i]) > innerHeight) window.scrollBy(0, y - innerHeight / 3);
  paintWindow(false);
  return rows.get(shown[i].id) || null;
}

window.addEventListener('scroll', queueWindow, { passive: true });
window.addEventListener('resize', queueWindow);
wideScreen.addEventListener('change', () => {
  if (!skeletonShown) paintClients();
});
