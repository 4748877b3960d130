// The page of a model file: every spectrum with its residual, the joint fit,
// its parameters and the correlation matrix as a heat map, the model's text
// to edit (checked by the server before it takes it), and the figure
// exported as SVG or PNG from the page's own drawing.  Every value comes
// from the server (api.js: the token and the requests).
import { call } from './api.js';
import { drawSpectrum } from './plot.js';

const $ = (id) => document.getElementById(id);
const NS = 'http://www.w3.org/2000/svg';

function message(text) {
  $('message').hidden = !text;
  $('message').textContent = text || '';
}

function el(name, attrs, parent, text) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}

function fmt(v, digits = 7) {
  return v === null || v === undefined ? '–' : Number(v).toPrecision(digits).replace(/\.?0+(e|$)/, '$1');
}

// One plot per spectrum, named, with a field to name its measured file.
function drawSpectra(s) {
  const box = $('spectra');
  box.replaceChildren();
  s.spectra.forEach((sp, k) => {
    const div = document.createElement('div');
    div.className = 'spectrum';
    const head = document.createElement('div');
    head.className = 'row';
    const title = document.createElement('b');
    title.textContent = sp.name;
    title.className = 'spectrum-name';
    const file = document.createElement('input');
    file.type = 'text';
    file.value = (s.measured && s.measured[k]) || '';
    file.placeholder = 'measured file';
    file.title = 'A file in the model file\'s folder';
    file.className = 'measured-file';
    const open = document.createElement('button');
    open.textContent = 'Open';
    open.className = 'open-measured';
    open.onclick = () => act(() => call('POST', '/api/model/measured', { spectrum: k, file: file.value }));
    head.append(title, file, open);
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('class', 'plot');
    svg.setAttribute('viewBox', '0 0 800 460');
    div.append(head, svg);
    box.appendChild(div);
    const xs = sp.field;
    // Each species alone, when there are several and the box is ticked.
    const several = $('show-species').checked && sp.species && sp.species.length > 1;
    drawSpectrum(svg, several ? sp : { ...sp, species: [] }, { lo: xs[0], hi: xs[xs.length - 1] });
    if (several) {
      const names = document.createElement('div');
      names.className = 'legend';
      sp.species.forEach((t, i) => {
        const k = names.appendChild(document.createElement('span'));
        k.className = 'k species' + (i % 6);
        k.textContent = t.name;
      });
      div.appendChild(names);
    }
  });
}

// Correlations from -1 (blue) to +1 (red), the value in each cell and in its tooltip.
function drawHeatmap(corr) {
  const svg = $('heatmap');
  svg.replaceChildren();
  if (!corr || !corr.names.length) return;
  const n = corr.names.length, L = 110, T = 8, size = Math.min(32, (360 - L - 4) / n);
  svg.setAttribute('viewBox', `0 0 ${Math.max(360, L + n * size + 4)} ${T + n * size + 4}`);  // text at the page's size
  corr.matrix.forEach((row, i) => {
    el('text', { x: L - 4, y: T + i * size + size / 2 + 4, 'text-anchor': 'end' }, svg, corr.names[i]);
    row.forEach((v, j) => {
      const c = v === null ? '#ddd' : v >= 0 ? `rgba(208,64,43,${Math.abs(v)})` : `rgba(43,123,208,${Math.abs(v)})`;
      const cell = el('rect', { class: 'cell', x: L + j * size, y: T + i * size, width: size - 1, height: size - 1, fill: c }, svg);
      el('title', {}, cell, `${corr.names[i]} / ${corr.names[j]}: ${v === null ? 'undetermined' : v.toFixed(4)}`);
      if (size >= 24) el('text', { x: L + j * size + size / 2, y: T + i * size + size / 2 + 4, 'text-anchor': 'middle' }, svg,
        v === null ? '' : v.toFixed(2));
    });
  });
}

function show(s) {
  $('file').textContent = s.file;
  $('status').textContent = s.fitting ? 'fitting…' : '';
  $('fit').disabled = s.fitting;
  $('stop').disabled = !s.fitting;
  message(s.error);
  if (s.fitting) return;
  lastState = s;
  drawSpectra(s);
  if (s.text !== undefined && s.text !== shownText) $('model-text').value = shownText = s.text;
  const f = s.fit;
  $('params').replaceChildren();
  $('warnings').replaceChildren();
  if (!f) return drawHeatmap(null);
  $('summary').textContent = `error ${fmt(f.error, 6)}, seed ${f.seed}, ${f.evaluations} evaluations (${f.method})`;
  const head = $('params').insertRow();
  for (const h of ['parameter', 'value', 'sigma', 'start']) head.appendChild(document.createElement('th')).textContent = h;
  for (const p of f.parameters) {
    const r = $('params').insertRow();
    for (const t of [p.path, fmt(p.value), p.stderr === null ? 'undetermined' : fmt(p.stderr, 2), p.tied ? '= ' + p.tied : fmt(p.start)])
      r.insertCell().textContent = t;
  }
  for (const w of f.warnings) $('warnings').appendChild(document.createElement('div')).textContent = 'warning: ' + w;
  drawHeatmap(f.correlation);
}

let shownText = null;  // the text last shown: an edit in progress survives a refresh

// Every spectrum's plot stacked in one SVG, its styles written into it.
function figure() {
  const plots = [...document.querySelectorAll('#spectra svg.plot')];
  const W = 800, H = 460, pad = 24;
  const out = document.createElementNS(NS, 'svg');
  out.setAttribute('xmlns', NS);
  out.setAttribute('width', W);
  out.setAttribute('height', plots.length * (H + pad));
  out.setAttribute('viewBox', `0 0 ${W} ${plots.length * (H + pad)}`);
  el('rect', { x: 0, y: 0, width: W, height: plots.length * (H + pad), fill: '#fff' }, out);
  const names = document.querySelectorAll('#spectra .spectrum-name');
  plots.forEach((svg, k) => {
    const g = el('g', { transform: `translate(0 ${k * (H + pad)})` }, out);
    el('text', { x: 52, y: 16, 'font-family': 'sans-serif', 'font-size': 14, 'font-weight': 'bold' }, g, names[k].textContent);
    const inner = el('g', { transform: `translate(0 ${pad})` }, g);
    const originals = svg.querySelectorAll('*');
    const clone = svg.cloneNode(true);
    clone.querySelectorAll('*').forEach((c, i) => {
      const cs = getComputedStyle(originals[i]);
      for (const p of ['fill', 'stroke', 'stroke-width', 'stroke-dasharray', 'opacity', 'font-size', 'font-family'])
        c.setAttribute(p, cs.getPropertyValue(p));
    });
    inner.append(...clone.childNodes);
  });
  return out;
}

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function baseName() {
  return ($('file').textContent || 'model').replace(/\.[^.]*$/, '');
}

export function exportSvg() {
  const text = new XMLSerializer().serializeToString(figure());
  download(new Blob([text], { type: 'image/svg+xml' }), baseName() + '.svg');
  return text;
}

export async function exportPng() {
  const svg = figure();
  const w = +svg.getAttribute('width'), h = +svg.getAttribute('height'), scale = 2;
  const img = new Image();
  img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = w * scale;
  canvas.height = h * scale;
  canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
  const blob = await new Promise((ok) => canvas.toBlob(ok, 'image/png'));
  download(blob, baseName() + '.png');
  return blob;
}

async function refresh() {
  const s = await call('GET', '/api/model');
  show(s);
  if (s.fitting) setTimeout(() => refresh().catch((e) => message(e.message)), 300);
}

async function act(request) {
  try {
    show(await request());
    await refresh();
  } catch (e) {
    message(e.message);
  }
}

$('fit').onclick = () => {
  const seed = $('seed').value.trim();
  act(() => call('POST', '/api/model/fit', seed ? { seed: Number(seed) } : {}));
};
let lastState = null;
$('show-species').onchange = () => lastState && drawSpectra(lastState);
$('stop').onclick = () => act(() => call('POST', '/api/model/stop', {}));
$('apply').onclick = () => act(() => call('POST', '/api/model/text', { text: $('model-text').value }));
$('save').onclick = () => act(async () => {
  if ($('model-text').value !== shownText) await call('POST', '/api/model/text', { text: $('model-text').value });
  return call('POST', '/api/model/save', {});
});
// Edits by path; the server checks every value.
const num = (id) => ($(id).value.trim() === '' ? null : Number($(id).value));
const path = () => $('edit-path').value.trim();
$('set-value').onclick = () => act(() => call('POST', '/api/model/value', { path: path(), value: num('edit-value') }));
$('set-vary').onclick = () => {
  const lo = num('edit-lo'), hi = num('edit-hi');
  act(() => call('POST', '/api/model/vary', { path: path(), vary: true, bounds: lo === null && hi === null ? null : [lo, hi] }));
};
$('set-fixed').onclick = () => act(() => call('POST', '/api/model/vary', { path: path(), vary: false }));
$('set-tie').onclick = () => act(() => call('POST', '/api/model/tie', { path: path(), expression: $('edit-tie').value.trim() }));
$('export-svg').onclick = () => { try { exportSvg(); } catch (e) { message(e.message); } };
$('export-png').onclick = () => exportPng().catch((e) => message(e.message));
refresh().catch((e) => message(e.message));
