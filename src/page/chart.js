// AmneziaWG Corvane: the daily traffic chart, drawn by the page itself as inline SVG.
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 300;
const CHART_H = 80;

function svgNode(name, attrs) {
  const n = document.createElementNS(SVG_NS, name);
  for (const k in attrs) n.setAttribute(k, attrs[k]);
  return n;
}

// One line for a day: its date and both figures, as the readout and the bar's tooltip say it.
function chartDayText(d, fmt) {
  return t('chart.day', { date: d.date, rx: fmt(d.rx), tx: fmt(d.tx) });
}

// Draws days ([{date, rx, tx}], oldest first) into host as stacked bars, received below sent.
// The chart's name carries the totals; hovering, focusing or tapping a day writes its figures
// into readout. Nothing is touched when the same days were drawn last time, so a refresh that
// brings the same figures changes no node.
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
  const svg = svgNode('svg', {
    viewBox: '0 0 ' + CHART_W + ' ' + CHART_H, class: 'chart-svg', role: 'img',
    'aria-label': t('chart.label', { what, count: days.length, rx: fmt(rx), tx: fmt(tx) }),
  });
  const step = CHART_W / Math.max(days.length, 1);
  const width = Math.max(step - 2, 1);
  days.forEach((d, i) => {
    const g = svgNode('g', { class: 'chart-day' });
    const title = svgNode('title', {});
    title.textContent = chartDayText(d, fmt);
    g.appendChild(title);
    const x = (i * step + (step - width) / 2).toFixed(2);
    // A full-height strip takes the pointer over the whole day, also where no bar is drawn.
    g.appendChild(svgNode('rect', { class: 'chart-hit', x: (i * step).toFixed(2), y: 0, width: step.toFixed(2), height: CHART_H }));
    const hRx = max ? (d.rx / max) * (CHART_H - 2) : 0;
    const hTx = max ? (d.tx / max) * (CHART_H - 2) : 0;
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
  host.replaceChildren(svg);
}
