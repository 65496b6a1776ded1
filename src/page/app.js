// AmneziaWG Corvane: the single-page front end. Plain script, no framework; shared by both themes.
'use strict';

// ---- elements, looked up once ----------------------------------------------------------

const $ = (id) => document.getElementById(id);
const ui = {
  loading: $('loading'), setup: $('setup'), dashboard: $('dashboard'),
  depsBadge: $('depsBadge'), installDepsBtn: $('installDepsBtn'), initForm: $('initForm'),
  stTotal: $('stTotal'), stActive: $('stActive'), stOnline: $('stOnline'),
  ifaceBadge: $('ifaceBadge'), svIface: $('svIface'), svEndpoint: $('svEndpoint'),
  svNetwork: $('svNetwork'), svKey: $('svKey'), svProto: $('svProto'), syncBtn: $('syncBtn'),
  svChart: $('svChart'), svChartText: $('svChartText'), dChart: $('dChart'),
  dChartText: $('dChartText'),
  refreshBtn: $('refreshBtn'), createBtn: $('createBtn'), clientSearch: $('clientSearch'),
  hideOffline: $('hideOffline'), hideDisabled: $('hideDisabled'), clientList: $('clientList'),
  clientEmpty: $('clientEmpty'), clientNoMatch: $('clientNoMatch'),
  createModal: $('createModal'), createForm: $('createForm'),
  detailModal: $('detailModal'), dName: $('dName'), dStatus: $('dStatus'), dIP: $('dIP'),
  dEndpoint: $('dEndpoint'), dHandshake: $('dHandshake'), dRx: $('dRx'), dTx: $('dTx'),
  dSince: $('dSince'), dResetStats: $('dResetStats'), dCommentEdit: $('dCommentEdit'),
  dCommentView: $('dCommentView'), dCommentEditor: $('dCommentEditor'),
  dCommentText: $('dCommentText'), dCommentCancel: $('dCommentCancel'),
  dCommentSave: $('dCommentSave'), dQR: $('dQR'), dDownload: $('dDownload'), dDelete: $('dDelete'),
  dCopy: $('dCopy'), dQRZoom: $('dQRZoom'), qrFull: $('qrFull'), qrFullImg: $('qrFullImg'),
  dRename: $('dRename'), dLimitState: $('dLimitState'), dExpires: $('dExpires'),
  dExpiresClear: $('dExpiresClear'), dQuota: $('dQuota'), dQuotaUnit: $('dQuotaUnit'),
  dQuotaPeriod: $('dQuotaPeriod'), dQuotaClear: $('dQuotaClear'), dQuotaUsage: $('dQuotaUsage'),
  dLimitsSave: $('dLimitsSave'),
  toast: $('toast'), tplClient: $('tplClient'), tplSkeleton: $('tplSkeleton'),
  skipLink: $('skipLink'), connLost: $('connLost'), initHint: $('initHint'), initMsg: $('initMsg'),
  createMsg: $('createMsg'), createPreview: $('createPreview'), createStored: $('createStored'),
  restoreForm: $('restoreForm'), restoreFile: $('restoreFile'), restoreBtn: $('restoreBtn'),
  settingsBtn: $('settingsBtn'), settingsModal: $('settingsModal'), settingsForm: $('settingsForm'),
  signin: $('signin'), signinForm: $('signinForm'), signinName: $('signinName'),
  signinPassword: $('signinPassword'), signinCodeField: $('signinCodeField'), signinCode: $('signinCode'),
  signinMsg: $('signinMsg'), account: $('account'), accountName: $('accountName'), signOutBtn: $('signOutBtn'),
  accountsCard: $('accountsCard'), accountList: $('accountList'), accountForm: $('accountForm'),
  tplAccount: $('tplAccount'), clientCount: $('clientCount'), listHead: $('listHead'),
  serverToggle: $('serverToggle'), serverDetails: $('serverDetails'), serverCard: $('serverCard'),
  svToday: $('svToday'), moreBtn: $('moreBtn'), moreMenu: $('moreMenu'), backupBtn: $('backupBtn'),
  emptyCreateBtn: $('emptyCreateBtn'), clearFiltersBtn: $('clearFiltersBtn'), dLastSeen: $('dLastSeen'),
  dLimitsEdit: $('dLimitsEdit'), dLimitsView: $('dLimitsView'), dExpiresView: $('dExpiresView'),
  dQuotaView: $('dQuotaView'), dQuotaBar: $('dQuotaBar'), dLimitsEditor: $('dLimitsEditor'),
  dLimitsCancel: $('dLimitsCancel'), renameModal: $('renameModal'), renameForm: $('renameForm'),
  renameName: $('renameName'), renameMsg: $('renameMsg'),
};
ui.page = [document.querySelector('header'), document.querySelector('main')];
ui.views = document.querySelectorAll('.view');
ui.modals = document.querySelectorAll('.modal');
ui.serverBtns = document.querySelectorAll('[data-server]');
ui.ifaceBadgeText = ui.ifaceBadge.querySelector('span');
ui.refreshIcon = ui.refreshBtn.querySelector('svg');
ui.initSubmit = ui.initForm.querySelector('[type=submit]');
ui.createSubmit = ui.createForm.querySelector('[type=submit]');
ui.createName = ui.createForm.querySelector('[name=name]');
ui.settingsSubmit = ui.settingsForm.querySelector('[type=submit]');
ui.renameSubmit = ui.renameForm.querySelector('[type=submit]');
ui.sortBtns = ui.listHead.querySelectorAll('[data-sort]');

const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

// ---- state ------------------------------------------------------------------------------

let refreshTimer = 0;
let refreshing = null;     // the refresh in progress, null when none
let toastTimer = 0;
let detailId = null;       // id of the client shown in the detail dialog
let ifaceUp = null;        // the interface state last reported, null before the first report
const serverBusy = new Set(); // server buttons whose request is in flight
let connectionLost = false;   // the last refresh could not reach the server
let lastStatus = null;     // last reply of GET /api/status
let session = null;        // GET /api/session: {accounts, name, role}; null while signed out
const accountRows = new Map(); // account name -> row element

// ---- small helpers ----------------------------------------------------------------------

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, cls) {
  if (node.className !== cls) node.className = cls;
}

function setHidden(node, hide) {
  if (node.classList.contains('hidden') !== hide) node.classList.toggle('hidden', hide);
}

// Writes value through write() only when it differs from what was last painted under key.
function paint(row, key, value, write) {
  if (row.painted[key] !== value) {
    row.painted[key] = value;
    write(value);
  }
}

// Buttons carry an icon and a label; busy states swap both.
function setButton(btn, icon, label, spin) {
  const use = btn.querySelector('use');
  use.setAttribute('href', '#' + icon);
  use.parentNode.classList.toggle('spin', !!spin);
  btn.querySelector('span').textContent = label;
}

// ---- requests ---------------------------------------------------------------------------

// A reply of 304 to a request that named the version it holds.
const notModified = Symbol('not modified');

// body goes as JSON; a Blob (a chosen file) goes as it is. headers are added to the request;
// onReply sees the response before its body is read.
async function api(method, path, body, headers = {}, onReply = null) {
  const opts = { method, headers: { ...headers } };
  // A request that names its version by hand gets the server's 304 itself, not the browser's cache.
  if (headers['If-None-Match'] !== undefined) opts.cache = 'no-store';
  if (body instanceof Blob) {
    opts.headers['Content-Type'] = 'application/gzip';
    opts.body = body;
  } else if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw lostError();
  }
  // A proxy in front of the server answers these when the server itself is gone.
  if ([502, 503, 504].includes(res.status) && !(res.headers.get('Content-Type') || '').includes('application/json')) {
    const text = (await res.text().catch(() => '')).trim();
    throw lostError(text || t('error.requestFailed'));
  }
  if (res.status === 304) return notModified;
  if (onReply) onReply(res);
  const type = res.headers.get('Content-Type') || '';
  const text = await res.text();
  let data = text;
  let isJSON = false;
  if (type.includes('application/json')) {
    try {
      data = JSON.parse(text);
      isJSON = true;
    } catch (e) {
      data = text;
    }
  }
  if (!res.ok) {
    let message = t('error.requestFailed');
    if (isJSON && data && typeof data.error === 'string' && data.error) message = data.error;
    else if (!isJSON && text.trim()) message = text.trim();
    const e = new Error(message);
    e.status = res.status;
    e.data = isJSON ? data : null;
    // A session that ended (idle, signed out elsewhere, a new password): back to the form.
    if (res.status === 401 && message === 'sign-in required' && path !== '/api/session') showSignIn();
    throw e;
  }
  return data;
}

// The failure of a request that never reached the server (or only a gateway in front of it).
function lostError(text = t('error.unreachable')) {
  const e = new Error(text);
  e.lost = true;
  return e;
}

function toast(message, kind) {
  ui.toast.textContent = serverText(message);
  ui.toast.className = kind ? 'toast ' + kind : 'toast';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => ui.toast.classList.add('hidden'), 3200);
}

// ---- formatting -------------------------------------------------------------------------

// Numbers, sizes and times are written by i18n.js in the language in use.

// What the row's sub-line says of a client's limits: "expires in 3 d", "expired",
// "82% of 100 GB", "quota used"; empty for a client without limits.
function limitNote(c, now) {
  const parts = [];
  if (c.expires_at) parts.push(now >= c.expires_at ? t('limit.expired') : t('limit.expiresIn', { span: fmtSpan(c.expires_at - now) }));
  if (c.quota_bytes) {
    const used = Number(c.quota_used) || 0;
    parts.push(used >= c.quota_bytes ? t('limit.quotaUsed')
      : t('limit.share', { percent: fmtPercent(used, c.quota_bytes), quota: fmtSize(c.quota_bytes, prefersBinary(c.quota_bytes)) }));
  }
  return parts.join(' · ');
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

// ---- views ------------------------------------------------------------------------------

async function boot() {
  let st;
  // Every request of the first paint starts at once: the dashboard's two are dropped unread if
  // the page turns out to show the sign-in form or the setup.
  const sessionReq = api('GET', '/api/session').catch((e) => {
    // A server that knows no accounts: the page as it has always been.
    if (e.status === 404) return { accounts: false, name: '', role: 'admin' };
    throw e;
  });
  const setupReq = api('GET', '/api/setup-status');
  setupReq.catch(() => {});
  startFirstRequests();
  try {
    session = await sessionReq;
    paintSession();
    st = await setupReq;
  } catch (e) {
    firstRequests = null;
    if (e.status === 401 && e.message === 'sign-in required') {
      showSignIn();
      return;
    }
    ui.loading.textContent = t('error.prefix', { message: serverText(e.message) });
    ui.loading.classList.add('error');
    setHidden(ui.loading, false);
    return;
  }
  setHidden(ui.loading, true);
  if (!st.server_initialized) {
    firstRequests = null;
    showSetup(st);
  } else {
    await showDashboard();
  }
}

// ---- sign-in and accounts ------------------------------------------------------------------

const isViewer = () => !!session && session.role === 'viewer';

// The header's account and Sign out, the viewer's page without controls, the admin's Accounts.
function paintSession() {
  const signedIn = !!session && session.accounts && !!session.name;
  setHidden(ui.account, !signedIn);
  setText(ui.accountName, signedIn ? (isViewer() ? t('accounts.viewerName', { name: session.name }) : session.name) : '');
  document.body.classList.toggle('viewer', isViewer());
  const admin = !!session && session.accounts && !isViewer();
  setHidden(ui.accountsCard, !admin);
  if (admin) loadAccounts();
}

function showSignIn() {
  session = null;
  clearInterval(refreshTimer);
  closeModals();
  paintSession();
  setHidden(ui.loading, true);
  showView(ui.signin);
  if (!ui.signinName.value) ui.signinName.focus();
}

function signInMessage(text) {
  setText(ui.signinMsg, serverText(text));
  setHidden(ui.signinMsg, !text);
}

async function signIn(ev) {
  ev.preventDefault();
  const body = { name: ui.signinName.value.trim(), password: ui.signinPassword.value };
  const codeAsked = !ui.signinCodeField.classList.contains('hidden');
  if (codeAsked) body.code = ui.signinCode.value.trim();
  const submit = ui.signinForm.querySelector('[type=submit]');
  submit.disabled = true;
  try {
    await api('POST', '/api/login', body);
    ui.signinForm.reset();
    setHidden(ui.signinCodeField, true);
    ui.signinCode.removeAttribute('aria-invalid');
    signInMessage('');
    await boot();
  } catch (e) {
    if (e.data && e.data.code_required) {
      setHidden(ui.signinCodeField, false);
      signInMessage(t('signin.codeAsk'));
      ui.signinCode.focus();
    } else {
      signInMessage(e.message === 'wrong or already used code' ? t('signin.wrongCode') :
        e.message === 'wrong name or password' ? t('signin.wrongPassword') : e.message);
      if (codeAsked && e.message.includes('code')) {
        ui.signinCode.value = '';
        ui.signinCode.setAttribute('aria-invalid', 'true');
        ui.signinCode.focus();
      } else {
        ui.signinPassword.focus();
      }
    }
  }
  submit.disabled = false;
}

async function signOut() {
  try {
    await api('POST', '/api/logout');
  } catch (e) {
    // Signed out either way: the form comes back.
  }
  showSignIn();
}

function accountSub(a) {
  const seen = a.last_sign_in ? t('accounts.signedIn', { ago: fmtAgo(a.last_sign_in) }) : t('accounts.neverSignedIn');
  return t(a.two_step ? 'accounts.twoStepOn' : 'accounts.twoStepOff') + ' · ' + seen;
}

// Rows reconciled by name, as the client list is by id.
function paintAccounts(list) {
  const seen = new Set();
  list.forEach((a, i) => {
    seen.add(a.name);
    let row = accountRows.get(a.name);
    if (!row) {
      row = ui.tplAccount.content.firstElementChild.cloneNode(true);
      row.querySelector('.name').textContent = a.name;
      const role = row.querySelector('.role');
      role.addEventListener('change', () => changeRole(a.name, role));
      row.querySelector('.remove').addEventListener('click', () => removeAccount(a.name));
      accountRows.set(a.name, row);
    }
    // The labels on every paint, so a new language reaches rows made before it.
    const role = row.querySelector('.role'), remove = row.querySelector('.remove');
    const roleLabel = t('accounts.roleOf', { name: a.name }), removeLabel = t('accounts.remove', { name: a.name });
    if (role.getAttribute('aria-label') !== roleLabel) role.setAttribute('aria-label', roleLabel);
    if (remove.title !== removeLabel) {
      remove.setAttribute('aria-label', removeLabel);
      remove.title = removeLabel;
    }
    applyTexts(row);
    role.value = a.role;
    setText(row.querySelector('.sub'), accountSub(a));
    if (ui.accountList.children[i] !== row) ui.accountList.insertBefore(row, ui.accountList.children[i] || null);
  });
  for (const [name, row] of accountRows) {
    if (!seen.has(name)) {
      row.remove();
      accountRows.delete(name);
    }
  }
}

async function loadAccounts() {
  try {
    paintAccounts(await api('GET', '/api/accounts'));
  } catch (e) {
    toast(e.message, 'err');
  }
}

async function addAccount(ev) {
  ev.preventDefault();
  const f = ui.accountForm;
  const body = { name: f.name.value.trim(), password: f.password.value, role: f.role.value };
  try {
    await api('POST', '/api/accounts', body);
    f.reset();
    toast(t('accounts.added', { name: body.name }), 'ok');
  } catch (e) {
    toast(e.message, 'err');
  }
  await loadAccounts();
}

async function changeRole(name, select) {
  try {
    await api('POST', '/api/accounts/' + encodeURIComponent(name) + '/role', { role: select.value });
    toast(t(select.value === 'admin' ? 'accounts.nowAdmin' : 'accounts.nowViewer', { name }), 'ok');
    if (session && name === session.name) {
      await boot();
      return;
    }
  } catch (e) {
    toast(e.message, 'err');
  }
  await loadAccounts();
}

async function removeAccount(name) {
  if (!window.confirm(t('accounts.removeAsk', { name }))) return;
  try {
    await api('DELETE', '/api/accounts/' + encodeURIComponent(name));
    toast(t('accounts.removed', { name }), 'ok');
    if (session && name === session.name) {
      showSignIn();
      return;
    }
  } catch (e) {
    toast(e.message, 'err');
  }
  await loadAccounts();
}

function showView(view) {
  for (const v of ui.views) setHidden(v, v !== view);
  setHidden(ui.skipLink, view !== ui.dashboard);
}

let lastSetup = null;      // last reply of GET /api/setup-status shown

function showSetup(st) {
  lastSetup = st;
  showView(ui.setup);
  const deps = !!st.deps_installed;
  ui.depsBadge.textContent = t(deps ? 'setup.installed' : 'setup.notInstalled');
  ui.depsBadge.className = deps ? 'badge ok' : 'badge no';
  ui.installDepsBtn.disabled = deps;
  // Initialising needs the packages: the server would only refuse it.
  ui.initSubmit.disabled = !deps;
  setHidden(ui.initHint, deps);
  if (deps) ui.initSubmit.removeAttribute('aria-describedby');
  else ui.initSubmit.setAttribute('aria-describedby', ui.initHint.id);
}

async function installDeps() {
  const btn = ui.installDepsBtn;
  btn.disabled = true;
  setButton(btn, 'i-refresh', t('setup.depsInstalling'), true);
  let ok = false;
  try {
    await api('POST', '/api/install-deps');
    ok = true;
  } catch (e) {
    toast(e.message, 'err');
  }
  setButton(btn, 'i-download', t('setup.depsInstall'), false);
  if (ok) {
    toast(t('setup.depsDone'), 'ok');
    await boot();
    // The button is now disabled for good: the keyboard goes on to the form.
    if (document.activeElement === document.body || document.activeElement === btn) {
      const first = ui.initForm.querySelector('input');
      if (first) first.focus();
    }
  } else {
    btn.disabled = false;
    btn.focus();
  }
}

// A unique local /64 as init-server offers it: "fd", 40 random bits, subnet 0.
function uniqueLocalPrefix() {
  const b = crypto.getRandomValues(new Uint8Array(5));
  const hex = (hi, lo) => ((hi << 8) | lo).toString(16);
  return hex(0xfd, b[0]) + ':' + hex(b[1], b[2]) + ':' + hex(b[3], b[4]) + '::/64';
}

// The init form's field a refusal names, by the words the server's messages start with.
const initFieldOf = [
  [/^Invalid Interface\b/, 'interface'], [/^Invalid Network\b/, 'network'], [/^Invalid Network6\b/, 'network6'],
  [/^Invalid Port\b/, 'port'],
  [/^Invalid PublicIP\b|^public IP not detected\b/, 'public_ip'], [/^Invalid DNS\b/, 'dns'], [/\bMTU\b|^expected integer\b/, 'mtu'],
  [/^Invalid signature\b/, 'signature'], [/AmneziaWG protocol version|^AmneziaWG 2\.0 is not available/, 'awg_version'],
];

// Marks input as refused with message shown beside it (in the element msg), or clears it.
function markField(input, msg, message) {
  if (!input) return;
  if (message) {
    input.setAttribute('aria-invalid', 'true');
    msg.dataset.message = message; // as the server wrote it, for another language later
    msg.textContent = serverText(message);
    input.closest('label').append(msg);
    setHidden(msg, false);
    const ids = (input.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
    if (!ids.includes(msg.id)) input.setAttribute('aria-describedby', [msg.id, ...ids].join(' '));
  } else if (input.hasAttribute('aria-invalid')) {
    input.removeAttribute('aria-invalid');
    setHidden(msg, true);
  }
}

function clearInitErrors() {
  for (const input of ui.initForm.querySelectorAll('input, select')) markField(input, ui.initMsg, '');
}

async function initServer(ev) {
  ev.preventDefault();
  const params = {};
  for (const [key, value] of new FormData(ui.initForm)) params[key] = String(value).trim();
  params.isolate = ui.initForm.elements.isolate.checked ? 'on' : 'off';
  const btn = ui.initSubmit;
  btn.disabled = true;
  setButton(btn, 'i-refresh', t('setup.initialising'), true);
  clearInitErrors();
  try {
    await api('POST', '/api/init-server', params);
  } catch (e) {
    toast(e.message, 'err');
    btn.disabled = false;
    setButton(btn, 'i-play', t('setup.initSubmit'), false);
    const hit = initFieldOf.find(([re]) => re.test(e.message));
    const input = hit && ui.initForm.querySelector('[name=' + hit[1] + ']');
    if (input) {
      markField(input, ui.initMsg, e.message);
      input.focus();
    } else {
      btn.focus();
    }
    return;
  }
  toast(t('setup.initialised'), 'ok');
  await boot();
  btn.disabled = false;
  setButton(btn, 'i-play', t('setup.initSubmit'), false);
}

async function restoreBackup(ev) {
  ev.preventDefault();
  const file = ui.restoreFile.files[0];
  if (!file) return;
  const btn = ui.restoreBtn;
  btn.disabled = true;
  setButton(btn, 'i-refresh', t('restore.running'), true);
  try {
    const r = await api('POST', '/api/restore', file);
    toast(t('restore.done', { count: r.clients, endpoint: r.endpoint }), 'ok');
    ui.restoreForm.reset();
    await boot();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    btn.disabled = false;
    setButton(btn, 'i-upload', t('restore.submit'), false);
  }
}

async function showDashboard() {
  showView(ui.dashboard);
  paintSkeleton();
  await refreshAll();
  clearInterval(refreshTimer);
  refreshTimer = setInterval(refreshAll, 10000);
}

function paintSkeleton() {
  ui.clientList.replaceChildren();
  ui.clientList.style.height = '';
  rows.clear();
  for (let i = 0; i < 3; i++) ui.clientList.append(ui.tplSkeleton.content.firstElementChild.cloneNode(true));
  skeletonShown = true;
}

// ---- refresh ----------------------------------------------------------------------------

let clientsTag = '';        // the ETag of the client list the page holds

// GET /api/clients naming the list held, so that an unchanged list costs a 304 and no paint;
// resolves to the list, or to notModified.
function fetchClients() {
  const headers = clientsTag ? { 'If-None-Match': clientsTag } : {};
  return api('GET', '/api/clients', undefined, headers, (res) => { clientsTag = res.headers.get('ETag') || ''; });
}

// The first paint's requests, started with the page's first ones rather than after them; taken
// once by the first refresh. Each keeps its failure for that refresh to report.
let firstRequests = null;

function startFirstRequests() {
  const settled = (p) => p.then((v) => ({ v }), (e) => ({ e }));
  firstRequests = [settled(api('GET', '/api/status')), settled(fetchClients())];
}

async function takeFirstRequests() {
  const early = firstRequests;
  firstRequests = null;
  if (!early) return Promise.all([api('GET', '/api/status'), fetchClients()]);
  const got = await Promise.all(early);
  for (const r of got) if (r.e) throw r.e;
  return got.map((r) => r.v);
}

// Refreshes never overlap: a call made while one runs gets the running one.
function refreshAll() {
  if (refreshing) return refreshing;
  refreshing = (async () => {
    // The spin is an animation object, not a class, so an idle refresh leaves the DOM untouched.
    const spin = reducedMotion.matches ? null
      : ui.refreshIcon.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }],
        { duration: 1000, iterations: Infinity });
    try {
      const [status, clients] = await takeFirstRequests();
      setConnectionLost(false);
      renderStatus(status);
      if (clients !== notModified) renderClients(clients);
      else if (skeletonShown) paintClients();
      refreshDetailChart();
    } catch (e) {
      // While the server stays away the banner says so; one toast for the moment it went.
      if (!(e.lost && connectionLost)) toast(e.message, 'err');
      setConnectionLost(!!e.lost);
    } finally {
      if (spin) spin.cancel();
      refreshing = null;
    }
  })();
  return refreshing;
}

// After a change of our own: a refresh already running may have read the old state, so it is
// waited out and one more is made (one after the other, never overlapping).
async function refreshAfterChange() {
  if (refreshing) await refreshing;
  await refreshAll();
}

// The banner and the dimmed figures of a page that has lost its server; the interface state is
// unknown meanwhile, so the badge stops claiming one.
function setConnectionLost(lost) {
  if (lost === connectionLost) return;
  connectionLost = lost;
  setHidden(ui.connLost, !lost);
  ui.dashboard.classList.toggle('stale', lost);
  if (lost) {
    setText(ui.ifaceBadgeText, t('server.unknown'));
    setClass(ui.ifaceBadge, 'badge');
  }
  // The rows stop saying "online" while nobody can know it.
  if (!skeletonShown) paintClients();
}

function renderStatus(s) {
  lastStatus = s;
  setText(ui.stTotal, String(s.total_clients || 0));
  setText(ui.stActive, String(s.active_clients || 0));
  setText(ui.stOnline, String(s.online_clients || 0));
  setText(ui.svIface, s.interface || '–');
  // An IPv6 address in brackets, as in the clients' Endpoint lines: its own colons are no port.
  const host = s.public_ip || '?';
  setText(ui.svEndpoint, (host.includes(':') ? '[' + host + ']' : host) + ':' + (s.port || '?'));
  setText(ui.svNetwork, (s.network || '–') + (s.network6 ? ' · ' + s.network6 : ''));
  setText(ui.svKey, s.public_key || '–');
  if (s.public_key && ui.svKey.title !== s.public_key) ui.svKey.title = s.public_key;
  setText(ui.svProto, s.awg_version === 2 ? 'AmneziaWG 2.0 · ' + (s.signature || 'none')
    : s.awg_version === 1 ? 'AmneziaWG 1.0' : '–');
  const up = s.interface_up === true;
  setText(ui.ifaceBadgeText, t(up ? 'server.up' : 'server.down'));
  setClass(ui.ifaceBadge, up ? 'badge up' : 'badge down');
  ifaceUp = up;
  paintServerButtons();
  refreshServerChart();
}

// ---- traffic history --------------------------------------------------------------------

const CHART_DAYS = 30;

// Fetches a history route and draws it; a failure leaves the chart as it was.
async function loadChart(path, host, readout, what, onDays) {
  try {
    const h = await api('GET', path + '?days=' + CHART_DAYS);
    if (h && Array.isArray(h.days)) {
      drawTrafficChart(host, readout, h.days, fmtBytes, what);
      if (onDays) onDays(h.days);
    }
  } catch (e) {
    // The chart is an extra: the next refresh tries again.
  }
}

// The server summary's "today": the history's last day when it is today (UTC).
function paintToday(days) {
  const last = days.at(-1);
  const today = new Date().toISOString().slice(0, 10);
  const d = last && last.date === today ? last : { rx: 0, tx: 0 };
  setText(ui.svToday, t('server.today', { rx: fmtBytes(d.rx), tx: fmtBytes(d.tx) }));
  const label = t('server.todayLabel', { rx: fmtBytes(d.rx), tx: fmtBytes(d.tx) });
  if (ui.svToday.getAttribute('aria-label') !== label) ui.svToday.setAttribute('aria-label', label);
}

function refreshServerChart() {
  loadChart('/api/history', ui.svChart, ui.svChartText, t('chart.serverWhat'), paintToday);
}

// On a phone the server card is a summary that opens to its details, chart and actions.
function toggleServerDetails(open = ui.serverToggle.getAttribute('aria-expanded') !== 'true') {
  ui.serverToggle.setAttribute('aria-expanded', String(open));
  ui.serverCard.classList.toggle('open', open);
  setText(ui.serverToggle.querySelector('span'), t(open ? 'server.less' : 'server.details'));
}

// The menu of the rarer server actions: open beside its button, closed by a choice, a click
// elsewhere or Escape.
function setMoreMenu(open) {
  if ((ui.moreBtn.getAttribute('aria-expanded') === 'true') === open) return false;
  ui.moreBtn.setAttribute('aria-expanded', String(open));
  setHidden(ui.moreMenu, !open);
  if (open) ui.moreMenu.querySelector('.menu-item').focus();
  return true;
}

function refreshDetailChart() {
  if (detailId === null || ui.detailModal.classList.contains('hidden')) return;
  const c = findClient(detailId);
  if (c) loadChart('/api/clients/' + encodeURIComponent(detailId) + '/history', ui.dChart, ui.dChartText, t('chart.clientWhat', { name: c.name }));
}

// Start only while the interface is down, Stop and Restart only while it is up; a button whose
// request is in flight stays disabled.
function paintServerButtons() {
  for (const btn of ui.serverBtns) {
    const wrongState = ifaceUp !== null && (btn.dataset.server === 'start' ? ifaceUp : !ifaceUp);
    const off = serverBusy.has(btn) || wrongState;
    if (btn.disabled !== off) btn.disabled = off;
    // The group shows what can be done now: Start while down, Stop and Restart while up; a
    // button whose request is in flight stays in view.
    setHidden(btn, wrongState && !serverBusy.has(btn));
  }
}

// Puts the keyboard back on control once its request is over, if the focus fell off it to the
// page's body while it was disabled (or was still on it); elsewhere it is left alone.
function keepFocus(control, hadFocus) {
  const now = document.activeElement;
  if (!hadFocus || (now !== document.body && now !== null && now !== control)) return;
  if (control.isConnected && !control.disabled && !control.closest('.hidden, [inert]')) control.focus();
}

async function toggleClient(id, box) {
  const action = box.checked ? 'enable' : 'disable';
  const hadFocus = document.activeElement === box;
  box.disabled = true;
  try {
    await api('POST', '/api/clients/' + encodeURIComponent(id) + '/' + action);
    toast(t(action === 'enable' ? 'client.enabledToast' : 'client.disabledToast'), 'ok');
    await refreshAfterChange();
  } catch (e) {
    box.checked = !box.checked;
    toast(e.message, 'err');
  } finally {
    box.disabled = false;
    keepFocus(box, hadFocus);
  }
}

// ---- dashboard actions ------------------------------------------------------------------

const serverToasts = { start: 'server.started', stop: 'server.stopped', restart: 'server.restarted' };

// Stop and Restart cut every tunnel, maybe the one this page comes through: they ask first.
const serverQuestions = {
  stop: 'server.stopAsk',
  restart: 'server.restartAsk',
};

async function serverAction(btn) {
  const action = btn.dataset.server;
  if (serverQuestions[action] && !window.confirm(t(serverQuestions[action]))) return;
  const hadFocus = document.activeElement === btn;
  serverBusy.add(btn);
  paintServerButtons();
  try {
    await api('POST', '/api/server/' + action);
    toast(t(serverToasts[action]), 'ok');
    await refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    serverBusy.delete(btn);
    paintServerButtons();
    // After Start the button is off until the interface goes down: the keyboard moves to the
    // first server button it can press.
    const target = btn.disabled ? [...ui.serverBtns].find((b) => !b.disabled) : btn;
    if (target) keepFocus(target, hadFocus);
  }
}

async function syncConfig() {
  const restart = window.confirm(t('server.syncAsk'));
  const hadFocus = document.activeElement === ui.syncBtn;
  ui.syncBtn.disabled = true;
  try {
    await api('POST', '/api/server/sync', { restart });
    toast(t(restart ? 'server.syncedRestarted' : 'server.synced'), 'ok');
    await refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    ui.syncBtn.disabled = false;
    keepFocus(ui.syncBtn, hadFocus);
  }
}

// The name as the server stores it: letters, digits, '-', '_' and '.' stay, every other
// character (a whole code point) becomes '_'.
function storedName(name) {
  let out = '';
  for (const ch of name) out += /^[A-Za-z0-9._-]$/.test(ch) ? ch : '_';
  return out;
}

function previewName() {
  const name = ui.createName.value.trim();
  setHidden(ui.createPreview, name === '');
  setText(ui.createStored, storedName(name));
  if (name) markField(ui.createName, ui.createMsg, '');
}

function resetCreateForm() {
  ui.createForm.reset();
  markField(ui.createName, ui.createMsg, '');
  previewName();
}

// The trimmed name typed into input; empty, with the field marked and focused, when blank.
function nameFromField(input, msg) {
  const name = input.value.trim();
  markField(input, msg, name ? '' : 'Client name required'); // the server's own words, which the page knows
  if (!name) input.focus();
  return name;
}

async function createClient(ev) {
  ev.preventDefault();
  const name = nameFromField(ui.createName, ui.createMsg);
  if (!name) return;
  ui.createSubmit.disabled = true;
  try {
    const c = await api('POST', '/api/clients', { name });
    closeModals();
    resetCreateForm();
    toast(t('create.done', { name: c.name }), 'ok');
    await refreshAfterChange();
    openDetail(c.id);
  } catch (e) {
    toast(e.message, 'err');
    markField(ui.createName, ui.createMsg, e.message);
    ui.createName.focus();
  } finally {
    ui.createSubmit.disabled = false;
  }
}

function openSettings() {
  const s = lastStatus || {};
  const form = ui.settingsForm.elements;
  form.endpoint.value = s.public_ip || '';
  form.port.value = s.port || '';
  form.dns.value = s.dns || '';
  form.mtu.value = s.mtu || '';
  form.awg_version.value = '';
  form.signature.value = s.signature || '';
  form.ipv6.value = s.network6 || 'off';
  form.isolate.checked = !!s.isolate;
  openModal(ui.settingsModal);
}

// Only the values that differ from the server's are sent, so nothing else is rewritten.
async function saveSettings(ev) {
  ev.preventDefault();
  const s = lastStatus || {};
  const current = { endpoint: s.public_ip, port: s.port, dns: s.dns, mtu: s.mtu,
    awg_version: s.awg_version, signature: s.signature, ipv6: s.network6 || 'off' };
  const change = {};
  for (const [key, value] of new FormData(ui.settingsForm)) {
    const v = String(value).trim();
    if (key !== 'isolate' && v && v !== String(current[key] || '')) change[key] = v;
  }
  const isolate = ui.settingsForm.elements.isolate.checked;
  if (isolate !== !!s.isolate) change.isolate = isolate;
  if (Object.keys(change).length === 0) {
    closeModals();
    return;
  }
  ui.settingsSubmit.disabled = true;
  try {
    const r = await api('POST', '/api/server/settings', change);
    closeModals();
    toast(r.rewritten ? t('settings.rewritten', { count: r.rewritten }) : t('settings.savedServer'), 'ok');
    await refreshAfterChange();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    ui.settingsSubmit.disabled = false;
  }
}

// ---- detail dialog ----------------------------------------------------------------------

function openDetail(id) {
  const c = findClient(id);
  if (!c) return;
  detailId = id;
  const enabled = c.is_enabled === 'ACTIVE';
  ui.dName.textContent = c.name;
  const kind = clientKind(c, nowSeconds());
  const status = { online: ['tile.online', 'badge up'], idle: ['detail.idle', 'badge'], disabled: ['row.disabled', 'badge no'],
    expired: ['status.expired', 'badge expired'], quota: ['status.quotaUsed', 'badge quota'] }[kind];
  ui.dStatus.textContent = t(status[0]);
  ui.dStatus.className = status[1];
  ui.dIP.textContent = c.ip6 ? c.ip + ', ' + c.ip6 : c.ip;
  ui.dEndpoint.textContent = c.endpoint || '—';
  ui.dHandshake.textContent = enabled ? fmtAgo(c.latest_handshake) : '—';
  ui.dLastSeen.textContent = fmtAgo(lastSeenOf(c));
  ui.dRx.textContent = fmtBytes(c.total_rx);
  ui.dTx.textContent = fmtBytes(c.total_tx);
  ui.dSince.textContent = fmtDate(c.stats_since);
  const base = '/api/clients/' + encodeURIComponent(id);
  // A viewer is never handed the configuration, so the image is not even asked for.
  if (isViewer()) ui.dQR.removeAttribute('src');
  else ui.dQR.src = base + '/qr?t=' + Date.now();
  ui.dDownload.href = base + '/config';
  ui.dDownload.download = c.name + '.conf';
  renderComment(c.comment || '');
  renderLimits(c);
  shareDetail(c);
  renderClientSettings(c);
  openModal(ui.detailModal);
  refreshDetailChart();
}

// The configuration goes to the clipboard straight from the download route; it is in the page
// only for the moment of the copy.
async function copyConfig() {
  const id = detailId;
  const hadFocus = document.activeElement === ui.dCopy;
  ui.dCopy.disabled = true;
  try {
    const text = await api('GET', '/api/clients/' + encodeURIComponent(id) + '/config');
    await writeClipboard(String(text));
    toast(t('detail.copied'), 'ok');
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    ui.dCopy.disabled = false;
    keepFocus(ui.dCopy, hadFocus);
  }
}

// The clipboard API needs a secure context (https or localhost); a page served over plain http
// to another host copies through a text area that is removed at once.
async function writeClipboard(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'clip';
  ui.detailModal.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  ui.dCopy.focus();
  if (!ok) throw new Error(t('detail.copyRefused'));
}

function openQRFull() {
  ui.qrFullImg.src = ui.dQR.src;
  setHidden(ui.qrFull, false);
  ui.detailModal.inert = true;
  ui.qrFull.focus();
}

function closeQRFull() {
  if (ui.qrFull.classList.contains('hidden')) return false;
  setHidden(ui.qrFull, true);
  ui.qrFullImg.removeAttribute('src');
  ui.detailModal.inert = false;
  ui.dQRZoom.focus();
  return true;
}

function commentEditing() {
  return !ui.dCommentEditor.classList.contains('hidden');
}

// ---- limits and rename (detail dialog) ----------------------------------------------------

const unitBytes = { MB: 1e6, GB: 1e9, TB: 1e12, MiB: 2 ** 20, GiB: 2 ** 30, TiB: 2 ** 40 };

function renderLimits(c) {
  const exp = Number(c.expires_at) || 0;
  ui.dExpires.value = exp ? new Date(exp * 1000).toISOString().slice(0, 10) : '';
  const quota = Number(c.quota_bytes) || 0;
  let unit = 'GB';
  if (quota) {
    const names = Object.keys(unitBytes).filter((u) => prefersBinary(quota) === u.includes('i'));
    unit = names.reduce((best, u) => (quota >= unitBytes[u] ? u : best), names[0]);
  }
  ui.dQuotaUnit.value = unit;
  ui.dQuota.value = quota ? String(Math.round(quota / unitBytes[unit] * 1000) / 1000) : '';
  ui.dQuotaPeriod.value = c.quota_period === 'total' ? 'total' : 'month';
  const note = limitNote(c, nowSeconds());
  ui.dLimitState.textContent = c.disabled_by === 'expiry' ? t('limits.disabledExpired')
    : c.disabled_by === 'quota' ? t('limits.disabledQuota') : note || t('limits.none');
  ui.dLimitState.classList.toggle('over', !!c.disabled_by || ['expired', 'quota'].includes(clientKind(c, nowSeconds())));
  ui.dQuotaUsage.textContent = quota
    ? t(c.quota_period === 'month' ? 'limits.usedMonth' : 'limits.usedTotal',
      { used: fmtSize(c.quota_used || 0, prefersBinary(quota)), quota: fmtSize(quota, prefersBinary(quota)) })
    : '';
  const now = nowSeconds();
  ui.dExpiresView.textContent = !exp ? t('limits.noExpiry')
    : now >= exp ? t('limits.expiredOn', { day: fmtDay(exp) }) : t('limits.expiresOnIn', { day: fmtDay(exp), span: fmtSpan(exp - now) });
  ui.dExpiresView.className = !exp ? '' : now >= exp ? 'over' : exp - now <= EXPIRY_SOON ? 'soon' : '';
  ui.dQuotaView.textContent = quota ? t(c.quota_period === 'total' ? 'limits.quotaTotal' : 'limits.quotaMonth', { size: fmtSize(quota, prefersBinary(quota)) })
    : t('limits.noQuota');
  const share = quotaShare(c);
  setHidden(ui.dQuotaBar, share < 0);
  if (share >= 0) {
    ui.dQuotaBar.className = quotaLevel(share) + ' big';
    ui.dQuotaBar.firstElementChild.style.width = Math.min(100, Math.round(share * 100)) + '%';
  }
  showLimitsEditor(false);
}

function showLimitsEditor(on) {
  setHidden(ui.dLimitsEditor, !on);
  setHidden(ui.dLimitsEdit, on);
  if (on) ui.dExpires.focus();
}

// The last day a client may connect, in the admin's locale; the day ends at midnight UTC.
function fmtDay(ts) {
  return new Intl.DateTimeFormat(i18n.locale, { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(ts * 1000);
}

// The limits body from the dialog's fields; throws with a message for a bad quota.
function limitsFromDialog() {
  const day = ui.dExpires.value;
  const expires = day ? Math.floor(Date.parse(day + 'T23:59:59Z') / 1000) : null;
  const text = ui.dQuota.value.trim();
  let quota = null;
  if (text !== '') {
    quota = Math.floor(Number(text) * unitBytes[ui.dQuotaUnit.value]);
    if (!Number.isFinite(quota) || quota < 1) throw new Error(t('limits.quotaPositive'));
  }
  return { expires_at: expires, quota_bytes: quota, quota_period: ui.dQuotaPeriod.value };
}

async function saveLimits() {
  const id = detailId;
  let body;
  try {
    body = limitsFromDialog();
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  const before = findClient(id);
  const wasActive = !!before && before.is_enabled === 'ACTIVE';
  await detailChange(ui.dLimitsSave, '/limits', body,
    (c) => t(wasActive && c.is_enabled !== 'ACTIVE' ? 'limits.savedDisabled' : 'limits.saved'));
}

function openRename() {
  const c = findClient(detailId);
  ui.renameName.value = c ? c.name : '';
  markField(ui.renameName, ui.renameMsg, '');
  openModal(ui.renameModal);
  ui.renameName.select();
}

async function renameClient(ev) {
  ev.preventDefault();
  const name = nameFromField(ui.renameName, ui.renameMsg);
  if (!name) return;
  const id = detailId;
  ui.renameSubmit.disabled = true;
  try {
    const r = await api('POST', '/api/clients/' + encodeURIComponent(id) + '/rename', { name });
    closeTopModal();
    toast(t('detail.renamed', { name: r.name }), 'ok');
    await refreshAfterChange();
    if (findClient(id) && detailId === id) openDetail(id);
  } catch (e) {
    toast(e.message, 'err');
    markField(ui.renameName, ui.renameMsg, e.message);
    ui.renameName.focus();
  } finally {
    ui.renameSubmit.disabled = false;
  }
}

// A change made from the detail dialog: btn is busy while it runs; then the toast that
// message(reply) says, and the dialog shows the client afresh.
async function detailChange(btn, path, body, message) {
  const id = detailId;
  btn.disabled = true;
  try {
    const r = await api('POST', '/api/clients/' + encodeURIComponent(id) + path, body);
    toast(message(r), 'ok');
    await refreshAfterChange();
    if (findClient(id) && detailId === id) openDetail(id);
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    btn.disabled = false;
  }
}

function renderComment(comment) {
  ui.dCommentView.textContent = comment || t('comment.none');
  ui.dCommentView.classList.toggle('muted', !comment);
  setHidden(ui.dCommentView, false);
  setHidden(ui.dCommentEdit, false);
  setHidden(ui.dCommentEditor, true);
}

function editComment() {
  const c = findClient(detailId);
  ui.dCommentText.value = c ? c.comment || '' : '';
  setHidden(ui.dCommentView, true);
  setHidden(ui.dCommentEdit, true);
  setHidden(ui.dCommentEditor, false);
  ui.dCommentText.focus();
}

function cancelComment() {
  const c = findClient(detailId);
  renderComment(c ? c.comment || '' : '');
  ui.dCommentEdit.focus();
}

async function saveComment() {
  const id = detailId;
  const comment = ui.dCommentText.value.trim();
  ui.dCommentSave.disabled = true;
  try {
    const r = await api('POST', '/api/clients/' + encodeURIComponent(id) + '/comment', { comment });
    const stored = typeof r.comment === 'string' ? r.comment : '';
    const c = findClient(id);
    if (c) c.comment = stored;
    renderComment(stored);
    toast(t('comment.saved'), 'ok');
    if (document.activeElement === document.body || document.activeElement === ui.dCommentSave) ui.dCommentEdit.focus();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    ui.dCommentSave.disabled = false;
  }
}

async function resetStats() {
  if (!window.confirm(t('detail.resetAsk'))) return;
  await detailChange(ui.dResetStats, '/stats/reset', undefined, () => t('detail.resetDone'));
}

async function deleteClient() {
  const id = detailId;
  const c = findClient(id);
  if (!window.confirm(t('detail.deleteAsk', { name: c ? c.name : id }))) return;
  const place = shown.findIndex((x) => x.id === id);
  ui.dDelete.disabled = true;
  try {
    await api('DELETE', '/api/clients/' + encodeURIComponent(id));
    // The row that opened the dialog is gone: the keyboard goes on to the row that took its place.
    closeModals(false);
    toast(t('detail.deleted'), 'ok');
    await refreshAfterChange();
    const next = rowAt(Math.min(Math.max(place, 0), shown.length - 1));
    if (next) next.open.focus();
    else if (!ui.clientEmpty.classList.contains('hidden')) ui.emptyCreateBtn.focus();
  } catch (e) {
    toast(e.message, 'err');
  } finally {
    ui.dDelete.disabled = false;
  }
}

// ---- dialogs ----------------------------------------------------------------------------

// The dialogs open, the top one last, each with what had the focus before it.
const openModals = [];

// While a dialog is open the page behind it takes no focus, clicks or scrolling; a dialog
// over another makes that one inert too.
function setPageInert(on) {
  for (const part of ui.page) part.inert = on;
  document.documentElement.classList.toggle('modal-open', on);
}

function openModal(modal) {
  if (!modal.classList.contains('hidden')) return;
  setMoreMenu(false);
  const below = openModals.at(-1);
  if (below) below.modal.inert = true;
  openModals.push({ modal, focus: document.activeElement });
  modal.classList.remove('hidden');
  setPageInert(true);
  // A dialog opens at its top, the focus on what it marks data-first, else its first field: the
  // detail dialog's fields (limits) lie below the fold and would scroll it down.
  const sheet = modal.querySelector('.sheet');
  if (sheet) sheet.scrollTop = 0;
  const first = modal.querySelector('[data-first]') || modal.querySelector('input') || modal.querySelector('[data-close]');
  if (first) first.focus({ preventScroll: true });
}

function closeTopModal() {
  const top = openModals.pop();
  if (!top) return;
  top.modal.classList.add('hidden');
  const below = openModals.at(-1);
  if (below) below.modal.inert = false;
  else setPageInert(false);
  if (top.focus && top.focus.isConnected) top.focus.focus({ preventScroll: true });
}

// Closes every dialog; the focus goes back to where it was before the first, unless told not to.
function closeModals(restoreFocus = true) {
  closeQRFull();
  const first = openModals[0];
  while (openModals.length) {
    const m = openModals.pop();
    m.modal.classList.add('hidden');
    m.modal.inert = false;
  }
  if (!first) return;
  setPageInert(false);
  if (restoreFocus && first.focus && first.focus.isConnected) first.focus.focus({ preventScroll: true });
}

// ---- wiring -----------------------------------------------------------------------------

ui.installDepsBtn.addEventListener('click', installDeps);
ui.signinForm.addEventListener('submit', signIn);
ui.signinCode.addEventListener('input', () => ui.signinCode.removeAttribute('aria-invalid'));
ui.signOutBtn.addEventListener('click', signOut);
ui.accountForm.addEventListener('submit', addAccount);
ui.initForm.addEventListener('submit', initServer);
ui.initForm.elements.network6.value = uniqueLocalPrefix();
for (const btn of ui.serverBtns) btn.addEventListener('click', () => serverAction(btn));
ui.syncBtn.addEventListener('click', syncConfig);
ui.refreshBtn.addEventListener('click', () => {
  if (!ui.dashboard.classList.contains('hidden')) refreshAll();
  else boot();
});
ui.createBtn.addEventListener('click', () => openModal(ui.createModal));
ui.createForm.addEventListener('submit', createClient);
ui.createName.addEventListener('input', previewName);
ui.skipLink.addEventListener('click', (ev) => {
  ev.preventDefault();
  ui.clientList.focus();
});
ui.restoreForm.addEventListener('submit', restoreBackup);
ui.settingsBtn.addEventListener('click', openSettings);
ui.settingsForm.addEventListener('submit', saveSettings);
ui.clientSearch.addEventListener('input', () => {
  searchText = ui.clientSearch.value;
  paintClients();
});
ui.hideOffline.addEventListener('change', () => {
  hideOffline = ui.hideOffline.checked;
  paintClients();
});
ui.hideDisabled.addEventListener('change', () => {
  hideDisabled = ui.hideDisabled.checked;
  paintClients();
});
ui.dCommentEdit.addEventListener('click', editComment);
ui.dCommentCancel.addEventListener('click', cancelComment);
ui.dCommentSave.addEventListener('click', saveComment);
ui.dResetStats.addEventListener('click', resetStats);
ui.dDelete.addEventListener('click', deleteClient);
ui.dCopy.addEventListener('click', copyConfig);
ui.dQRZoom.addEventListener('click', openQRFull);
ui.qrFull.addEventListener('click', closeQRFull);
ui.initForm.addEventListener('input', (ev) => {
  if (ev.target.matches('input')) markField(ev.target, ui.initMsg, '');
});
ui.dRename.addEventListener('click', openRename);
ui.renameForm.addEventListener('submit', renameClient);
ui.renameName.addEventListener('input', () => markField(ui.renameName, ui.renameMsg, ''));
ui.dLimitsSave.addEventListener('click', saveLimits);
ui.dLimitsEdit.addEventListener('click', () => showLimitsEditor(true));
ui.dLimitsCancel.addEventListener('click', () => {
  const c = findClient(detailId);
  if (c) renderLimits(c);
  ui.dLimitsEdit.focus();
});
ui.dExpiresClear.addEventListener('click', () => { ui.dExpires.value = ''; });
ui.dQuotaClear.addEventListener('click', () => { ui.dQuota.value = ''; });
ui.serverToggle.addEventListener('click', () => toggleServerDetails());
ui.moreBtn.addEventListener('click', () => setMoreMenu(ui.moreBtn.getAttribute('aria-expanded') !== 'true'));
ui.moreMenu.addEventListener('click', () => setMoreMenu(false));
ui.emptyCreateBtn.addEventListener('click', () => openModal(ui.createModal));
ui.clearFiltersBtn.addEventListener('click', () => {
  ui.clientSearch.value = searchText = '';
  ui.hideOffline.checked = hideOffline = false;
  ui.hideDisabled.checked = hideDisabled = false;
  paintClients();
  ui.clientSearch.focus();
});
for (const btn of ui.sortBtns) btn.addEventListener('click', () => sortBy(btn.dataset.sort));
document.addEventListener('click', (ev) => {
  if (ev.target.closest('[data-close]')) closeTopModal();
  if (!ev.target.closest('.menu-wrap')) setMoreMenu(false);
});
for (const m of ui.modals) {
  m.addEventListener('click', (ev) => {
    if (ev.target === m) closeTopModal();
  });
}
// Escape undoes one step at a time: the menu, the full-screen QR, then a comment being edited,
// then the top dialog.
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape') return;
  if (setMoreMenu(false)) {
    ui.moreBtn.focus();
    return;
  }
  if (closeQRFull()) return;
  if (!ui.detailModal.classList.contains('hidden') && commentEditing() && openModals.length === 1) {
    cancelComment();
    return;
  }
  closeTopModal();
});

// The quota's units under the language's names; their values stay the server's.
function paintQuotaUnits() {
  for (const o of ui.dQuotaUnit.options) setText(o, unitName(o.value));
}

// Another language chosen: every text the page wrote itself is written again in it (its marked
// texts i18n.js has written already). A dialog is open only with the header out of reach.
document.addEventListener('corvane-language', () => {
  paintQuotaUnits();
  for (const msg of document.querySelectorAll('.field-error[data-message]')) setText(msg, serverText(msg.dataset.message));
  if (!session && !lastSetup && !lastStatus) return; // before the first paint
  paintSession();
  if (!ui.setup.classList.contains('hidden') && lastSetup) showSetup(lastSetup);
  if (!ui.dashboard.classList.contains('hidden')) {
    for (const row of rows.values()) row.painted = {};
    paintClients();
    toggleServerDetails(ui.serverToggle.getAttribute('aria-expanded') === 'true');
    if (lastStatus) renderStatus(lastStatus);
  }
});

// The page paints in its language: another than English waits for its catalogue.
i18nReady.then(boot);
