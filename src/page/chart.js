// AmneziaWG Corvane: the daily traffic chart, drawn by the page itself as inline SVG, with its
// legend, its largest day and a date axis as text beside the drawing.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 300;
const CHART_H = 80;

function svgNode(name, attrs) {
  const n = document.createElementNS(SVG_NS, name);
  for (const k in attrs) n.setAttribute(k, attrs[k]);
  return n;
}

function htmlNode(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  return n;
}

// A day of the history ("2027-01-04", a UTC day) in the admin's locale.
function chartDate(date, withYear) {
  const t = Date.parse(date + 'T00:00:00Z');
  if (!Number.isFinite(t)) return date;
  const opts = { day: 'numeric', month: 'short', timeZone: 'UTC' };
  if (withYear) opts.year = 'numeric';
  return new Intl.DateTimeFormat(i18n.locale, opts).format(t);
}

// One line for a day: its date and both figures, as the readout and the bar's tooltip say it.
function chartDayText(d, fmt) {
  return t('chart.day', { date: chartDate(d.date, true), rx: fmt(d.rx), tx: fmt(d.tx) });
}

// The axis under the bars: the first and the last day, and a tick each week back from the last
// (the middle ones only where there is room). Time runs left to right in every language.
function chartAxis(days, step) {
  const axis = htmlNode('div', 'chart-axis');
  const n = days.length;
  const at = (i, cls) => {
    const label = htmlNode('span', cls, chartDate(days[i].date, false));
    label.style.left = (((i + 0.5) * step) / CHART_W * 100).toFixed(2) + '%';
    axis.appendChild(label);
  };
  at(0, 'tick first');
  for (let i = n - 8; i > 3; i -= 7) at(i, 'tick mid');
  if (n > 1) at(n - 1, 'tick last');
  return axis;
}

function chartHead(max, fmt) {
  const head = htmlNode('div', 'chart-head');
  head.appendChild(htmlNode('span', 'chart-max', t('chart.max', { size: fmt(max) })));
  const legend = htmlNode('span', 'chart-legend');
  legend.append(htmlNode('i', 'swatch rx'), htmlNode('span', '', t('detail.received')), htmlNode('i', 'swatch tx'), htmlNode('span', '', t('detail.sent')));
  head.appendChild(legend);
  return head;
}

// Draws days ([{date, rx, tx}], oldest first) into host as stacked bars, received below sent.
// The chart's name carries the totals; hovering, focusing or tapping a day writes its figures
// into readout. Nothing is touched when the same days were drawn last time, so a refresh that
// brings the same figures changes no node. Days without any traffic say so instead of an empty box.
function drawTrafficChart(host, readout, days, fmt, what) {
  const key = i18n.lang + JSON.stringify(days); // another language draws again
  if (host.dataset.drawn === key) return;
  host.dataset.drawn = key;
  let max = 0, rx = 0, tx = 0;
  for (const d of days) {
    max = Math.max(max, d.rx + d.tx);
    rx += d.rx;
    tx += d.tx;
  }
  if (max === 0) {
    host.replaceChildren(htmlNode('p', 'chart-empty', t('chart.empty')));
    readout.textContent = '';
    return;
  }
  const svg = svgNode('svg', {
    viewBox: '0 0 ' + CHART_W + ' ' + CHART_H, preserveAspectRatio: 'none', class: 'chart-svg', role: 'img',
    'aria-label': t('chart.label', { what, count: days.length, rx: fmt(rx), tx: fmt(tx) }),
  });
  const step = CHART_W / Math.max(days.length, 1);
  const width = Math.max(step - 2, 1);
  for (let i = days.length - 8; i >= 0; i -= 7) {
    svg.appendChild(svgNode('line', { class: 'chart-week', x1: ((i + 1) * step).toFixed(2), x2: ((i + 1) * step).toFixed(2), y1: 0, y2: CHART_H }));
  }
  days.forEach((d, i) => {
    const g = svgNode('g', { class: 'chart-day' });
    const title = svgNode('title', {});
    title.textContent = chartDayText(d, fmt);
    g.appendChild(title);
    const x = (i * step + (step - width) / 2).toFixed(2);
    // A full-height strip takes the pointer over the whole day, also where no bar is drawn.
    g.appendChild(svgNode('rect', { class: 'chart-hit', x: (i * step).toFixed(2), y: 0, width: step.toFixed(2), height: CHART_H }));
    const hRx = (d.rx / max) * (CHART_H - 2);
    const hTx = (d.tx / max) * (CHART_H - 2);
    if (hRx > 0) g.appendChild(svgNode('rect', { class: 'chart-rx', x, width: width.toFixed(2), y: (CHART_H - hRx).toFixed(2), height: hRx.toFixed(2) }));
    if (hTx > 0) g.appendChild(svgNode('rect', { class: 'chart-tx', x, width: width.toFixed(2), y: (CHART_H - hRx - hTx).toFixed(2), height: hTx.toFixed(2) }));
    g.dataset.day = d.date;
    g.dataset.rx = d.rx;
    g.dataset.tx = d.tx;
    const show = () => { readout.textContent = chartDayText(d, fmt); };
    g.addEventListener('pointerenter', show);
    g.addEventListener('click', show);
    svg.appendChild(g);
  });
  readout.textContent = t('chart.total', { rx: fmt(rx), tx: fmt(tx) });
  host.replaceChildren(chartHead(max, fmt), svg, chartAxis(days, step));
}
