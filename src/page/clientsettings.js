// AmneziaWG Corvane: a client's own settings in its detail dialog (what it routes into the
// tunnel, its DNS, keepalive, speed and reachability) and the mark on rows that have them.
// Loaded after app.js, whose helpers (ui, api, detailChange, findClient, lastStatus) it uses.
'use strict';

// Signs that read the same in every language: the arrows of a row's speed mark, the separator
// of a list of words, the example networks.
const settingsSigns = { down: '↓', up: '↑', separator: ' · ', routeListHint: '10.0.0.0/24, fd00::/64' };
const rateUnitKeys = { kbit: 'clientset.unitKbit', mbit: 'clientset.unitMbit', gbit: 'clientset.unitGbit' };

const rateUnits = { kbit: 1e3, mbit: 1e6, gbit: 1e9 };

// ---- the section, built once into its place in the dialog ---------------------------------

function settingsElement(tag, props, children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'text') node.textContent = v;
    else if (k in node && typeof node[k] !== 'string') node[k] = v;
    else node.setAttribute(k, v);
  }
  for (const child of children || []) node.append(child);
  return node;
}

function settingsField(labelId, label, control) {
  return settingsElement('div', { class: 'field' }, [
    settingsElement('span', { id: labelId, text: label }), control]);
}

function rateInputs(which, label) {
  const labelId = 'dRate' + which + 'Label';
  const value = settingsElement('input', { id: 'dRate' + which, type: 'number', min: '0', step: 'any',
    inputmode: 'decimal', placeholder: t('clientset.noLimit'), 'aria-labelledby': labelId });
  const unit = settingsElement('select', { id: 'dRate' + which + 'Unit', 'aria-label': label + settingsSigns.separator + t('clientset.unit') },
    Object.keys(rateUnits).map((u) => settingsElement('option', { value: u, text: t(rateUnitKeys[u]) })));
  unit.value = 'mbit';
  const field = settingsField(labelId, label, settingsElement('div', { class: 'limit-row' }, [value, unit]));
  return { value, unit, field };
}

// The section, built in #dSettings when the dialog first opens, and again after a change of
// language (the dialog is closed while the language changes).
let settingsUI = null;

function settingsBuild() {
  const host = document.getElementById('dSettings');
  const state = settingsElement('span', { class: 'limit-state' });
  const route = settingsElement('select', { id: 'dRoute', 'aria-labelledby': 'dRouteLabel' }, [
    ['all', t('clientset.routeAll')], ['vpn-only', t('clientset.routeVpn')],
    ['private', t('clientset.routePrivate')], ['custom', t('clientset.routeCustom')],
  ].map(([value, text]) => settingsElement('option', { value, text })));
  const routeList = settingsElement('input', { id: 'dRouteList', class: 'hidden', spellcheck: 'false',
    placeholder: settingsSigns.routeListHint, 'aria-label': t('clientset.routeList') });
  const dns = settingsElement('input', { id: 'dDNS', spellcheck: 'false', 'aria-labelledby': 'dDNSLabel' });
  const keepalive = settingsElement('input', { id: 'dKeepalive', type: 'number', min: '0', max: '65535', step: '1',
    inputmode: 'numeric', placeholder: t('clientset.keepaliveHint'), 'aria-labelledby': 'dKeepaliveLabel' });
  const down = rateInputs('Down', t('clientset.down'));
  const up = rateInputs('Up', t('clientset.up'));
  const reachable = settingsElement('input', { id: 'dReachable', type: 'checkbox' });
  const save = settingsElement('button', { id: 'dSettingsSave', class: 'btn primary small', type: 'button',
    text: t('clientset.save') });
  host.replaceChildren(
    settingsElement('div', { class: 'comment-head' }, [
      settingsElement('h3', { id: 'dSettingsTitle', class: 'label', text: t('clientset.title') }), state]),
    settingsElement('div', { class: 'field' }, [
      settingsElement('span', { id: 'dRouteLabel', text: t('clientset.route') }),
      settingsElement('div', { class: 'limit-row' }, [route]), routeList]),
    settingsField('dDNSLabel', t('clientset.dns'), dns),
    settingsField('dKeepaliveLabel', t('clientset.keepalive'), keepalive),
    down.field, up.field,
    settingsElement('label', { class: 'filter' }, [
      settingsElement('span', { text: t('clientset.reachable') }),
      settingsElement('span', { class: 'switch' }, [reachable,
        settingsElement('span', { class: 'track' }, [settingsElement('span', { class: 'knob' })])])]),
    settingsElement('div', { class: 'actions end' }, [save]));
  route.addEventListener('change', () => {
    setHidden(routeList, route.value !== 'custom');
    if (route.value === 'custom') routeList.focus();
  });
  save.addEventListener('click', () => saveClientSettings());
  return { state, route, routeList, dns, keepalive, down, up, reachable, save, lang: i18n.lang };
}

// ---- what the presets stand for on this server ---------------------------------------------

function ipv4Parts(text) {
  const [addr, prefix] = String(text || '').split('/');
  const octets = addr.split('.').map(Number);
  if (octets.length !== 4 || octets.some((o) => !(o >= 0 && o <= 255))) return null;
  const bits = prefix === undefined ? 32 : Number(prefix);
  const value = octets.reduce((a, o) => a * 256 + o, 0);
  const size = 2 ** (32 - bits);
  return { start: value - (value % size), size, bits };
}

function ipv4Text(n) {
  const start = n.start;
  return [24, 16, 8, 0].map((s) => Math.floor(start / 2 ** s) % 256).join('.') + '/' + n.bits;
}

// The networks of each preset, as the server writes them (its own order, a network inside an
// earlier or later one left out).
function presetLists(status) {
  const tunnel = ipv4Parts(status.network);
  const own = tunnel ? [ipv4Text(tunnel)] : [];
  const v6 = status.network6 || '';
  const vpn = own.concat(v6 ? [v6] : []);
  const ranges = ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16'].map(ipv4Parts);
  const inRanges = tunnel && ranges.some((r) => r.bits <= tunnel.bits && tunnel.start >= r.start && tunnel.start < r.start + r.size);
  const unique = v6 && /^f[cd]/i.test(v6);
  const priv = (inRanges ? [] : own).concat(v6 && !unique ? [v6] : [], ranges.map(ipv4Text), v6 ? ['fc00::/7'] : []);
  return { 'vpn-only': vpn.join(', '), private: priv.join(', ') };
}

function routeChoice(c) {
  if (!c.allowed_ips) return 'all';
  const lists = presetLists(lastStatus || {});
  for (const name of ['vpn-only', 'private']) if (lists[name] === c.allowed_ips) return name;
  return 'custom';
}

// ---- speeds --------------------------------------------------------------------------------

function fmtRate(bits) {
  for (const [key, size] of [['clientset.gbps', 1e9], ['clientset.mbps', 1e6], ['clientset.kbps', 1e3]])
    if (bits >= size) return t(key, { n: Math.round(bits / size * 100) / 100 });
  return t('clientset.bps', { n: bits });
}

function showRate(inputs, bits) {
  const unit = bits >= 1e9 && bits % 1e9 === 0 ? 'gbit' : bits >= 1e6 ? 'mbit' : 'kbit';
  inputs.unit.value = bits ? unit : 'mbit';
  inputs.value.value = bits ? String(Math.round(bits / rateUnits[unit] * 1000) / 1000) : '';
}

// The rate in the inputs as the server takes it: "10mbit", or null for none.
function rateFromInputs(inputs) {
  const text = inputs.value.value.trim();
  if (text === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) throw new Error(t('clientset.badRate'));
  return text + inputs.unit.value;
}

// ---- hooks of app.js -----------------------------------------------------------------------

// The marks a client's row shows for a split tunnel and a speed limit: [icon, words] each.
function settingsMarks(c) {
  const marks = [];
  if (c.allowed_ips) marks.push(['i-split', t('clientset.markSplit')]);
  if (c.rate_down || c.rate_up) {
    const down = c.rate_down ? settingsSigns.down + fmtRate(c.rate_down) : '';
    const up = c.rate_up ? settingsSigns.up + fmtRate(c.rate_up) : '';
    marks.push(['i-gauge', t('clientset.markSpeed', { rates: [down, up].filter(Boolean).join(' ') })]);
  }
  return marks;
}

function renderClientSettings(c) {
  if (!settingsUI || settingsUI.lang !== i18n.lang) settingsUI = settingsBuild();
  const s = settingsUI;
  const choice = routeChoice(c);
  s.route.value = choice;
  s.routeList.value = choice === 'custom' ? c.allowed_ips : '';
  setHidden(s.routeList, choice !== 'custom');
  s.dns.value = c.dns || '';
  s.dns.placeholder = lastStatus && lastStatus.dns
    ? t('clientset.dnsHintWith', { dns: lastStatus.dns }) : t('clientset.dnsHint');
  s.keepalive.value = c.keepalive === undefined ? '' : String(c.keepalive);
  showRate(s.down, Number(c.rate_down) || 0);
  showRate(s.up, Number(c.rate_up) || 0);
  s.reachable.checked = c.reachable === true;
  const on = [];
  if (c.allowed_ips) on.push(t('clientset.summarySplit'));
  if (c.dns) on.push(t('clientset.summaryDNS'));
  if (c.keepalive !== undefined) on.push(t('clientset.summaryKeepalive'));
  if (c.rate_down || c.rate_up) on.push(t('clientset.summarySpeed'));
  if (c.reachable) on.push(t('clientset.summaryReachable'));
  s.state.textContent = on.length ? on.join(settingsSigns.separator) : t('clientset.defaults');
}

// The members whose value in the dialog differs from the client's; throws with a message
// for a value the page can tell is wrong (the server checks every one).
function settingsChange(c) {
  const s = settingsUI;
  const body = {};
  const route = s.route.value === 'custom' ? s.routeList.value.trim() : s.route.value;
  if (route !== routeChoice(c) || (s.route.value === 'custom' && route !== c.allowed_ips))
    body.allowed_ips = route === 'all' || route === '' ? null : route;
  const dns = s.dns.value.trim();
  if (dns !== (c.dns || '')) body.dns = dns || null;
  const ka = s.keepalive.value.trim();
  if (ka !== (c.keepalive === undefined ? '' : String(c.keepalive))) {
    const n = Number(ka);
    if (ka !== '' && !(Number.isInteger(n) && n >= 0 && n <= 65535)) throw new Error(t('clientset.badKeepalive'));
    body.keepalive = ka === '' ? null : n;
  }
  for (const [key, inputs] of [['rate_down', s.down], ['rate_up', s.up]]) {
    const rate = rateFromInputs(inputs);
    const now = Number(c[key]) || 0;
    const asked = rate === null ? 0 : Math.round(Number(inputs.value.value) * rateUnits[inputs.unit.value]);
    if (asked !== now) body[key] = rate;
  }
  if (s.reachable.checked !== (c.reachable === true)) body.reachable = s.reachable.checked;
  return body;
}

async function saveClientSettings() {
  const c = findClient(detailId);
  if (!c) return;
  let body;
  try {
    body = settingsChange(c);
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
  const keys = Object.keys(body);
  if (keys.length === 0) {
    toast(t('clientset.unchanged'), 'ok');
    return;
  }
  // Routing, DNS and keepalive live in the client's own file; speed and reachability on the server.
  const inFile = keys.some((k) => k === 'allowed_ips' || k === 'dns' || k === 'keepalive');
  await detailChange(settingsUI.save, '/settings', body,
    () => (inFile ? t('clientset.saved') : t('clientset.savedServer')));
}
