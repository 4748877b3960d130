// The studio page: shows the server's model and sends every edit to it.  The
// page keeps no physics of its own: values, spectra, residuals and errors
// all come back from the server after each change.
import { call } from './api.js';
import { drawSpectrum, drawHistory } from './plot.js';

const $ = (id) => document.getElementById(id);

let state = null;
let view = null;        // {lo, hi} of the field axis, null for all of it
let best = null;        // the running fit's best trace
let progress = null;
let polling = false;
let tableKeys = '';
const bounds = {};       // parameter key -> {lo, hi}: the bound inputs' text, kept when the table is rebuilt
const latencies = [];   // edit -> plot, milliseconds (read by the browser test)
window.studioLatencies = latencies;

const SETTINGS = [
  ['frequency', 'Frequency', 'GHz'], ['centre', 'Centre field', 'G'], ['sweep', 'Sweep width', 'G'],
  ['points', 'Points', '128–512'], ['harmonic', 'Harmonic', '', [['1', 'first'], ['2', 'second']]],
  ['max_iterations', 'Max. iterations', '21–998'], ['restarts', 'Restarts', '0–9'], ['tolerance', 'Tolerance', ''],
];
const SPECIES_SETTINGS = [
  ['theta_code', 'Theta code', '', [['0', '0'], ['1', '1'], ['2', '2'], ['3', '3'], ['4', '4']]],
  ['phi_points', 'Phi points', '0–20'],
  ['line_shape', 'Line shape', '', [['1', 'Lorentzian'], ['0', 'Gaussian']]],
];
const UNITS = { intensity: '', lw_pp: 'G', lw_perp: 'G', g_x: '', g_y: '', g_z: '', A_x: 'G', A_y: 'G', A_z: 'G', Q: 'G' };

function message(text) {
  $('message').hidden = !text;
  $('message').textContent = text || '';
}

async function post(path, body) {
  try {
    const s = await call('POST', path, body || {});
    message('');
    render(s);
    return s;
  } catch (e) {
    message(e.message);
    return null;
  }
}

// ---- live edits: one request in flight, the newest value waits ------------
const live = { busy: false, next: null };
function sendValue(p, value, t0) {
  live.next = { p, value, t0 };
  if (!live.busy) pump();
}
async function pump() {
  const job = live.next;
  live.next = null;
  if (!job) return;
  live.busy = true;
  try {
    const s = await call('POST', '/api/set', { name: job.p.name, species: job.p.species, nucleus: job.p.nucleus, value: job.value });
    message('');
    render(s);
    const ms = performance.now() - job.t0;
    latencies.push(ms);
    $('latency').textContent = `edit → plot ${ms.toFixed(1)} ms (simulation ${s.simMs} ms)`;
    $('latency').dataset.ms = ms.toFixed(2);
  } catch (e) {
    message(e.message);
    render(state);  // back to the value the server holds
  }
  // A drag sends at most about sixty values a second (the server's rate limit is 120).
  if (live.next) setTimeout(() => { live.busy = false; pump(); }, 16);
  else live.busy = false;
}

// ---- tables ------------------------------------------------------------------
function settingControl(name, species, choices, value) {
  const p = { name, species, nucleus: 0 };
  let input;
  if (choices) {
    input = document.createElement('select');
    for (const [v, label] of choices) input.add(new Option(label, v));
    input.addEventListener('change', () => sendValue(p, input.value, performance.now()));
  } else {
    input = document.createElement('input');
    input.type = 'text';
    const commit = () => { if (input.value !== input.dataset.server && input.value !== input.dataset.sent) { input.dataset.sent = input.value; sendValue(p, input.value, performance.now()); } };
    input.addEventListener('change', commit);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') commit(); });
  }
  input.id = `v-${species}.${name}`;
  input.dataset.server = value;
  input.value = value;
  return input;
}

function paramRow(tbody, p) {
  const key = p.key;  // the library's parameter key, "1.lw_pp" or "1.n1.A_z"
  const tr = tbody.insertRow();
  tr.insertCell().textContent = p.name + (UNITS[p.name] ? ` (${UNITS[p.name]})` : '');
  const text = document.createElement('input');
  text.type = 'text';
  text.id = 'v-' + key;
  const commit = () => { if (text.value !== text.dataset.server && text.value !== text.dataset.sent) { text.dataset.sent = text.value; sendValue(p, text.value, performance.now()); } };
  text.addEventListener('change', commit);
  text.addEventListener('keydown', (e) => { if (e.key === 'Enter') commit(); });
  tr.insertCell().appendChild(text);
  // The slider spans half the value either side, re-centred when released.
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.id = 's-' + key;
  slider.min = 0; slider.max = 1000;
  slider.addEventListener('input', () => {
    const lo = +slider.dataset.lo, hi = +slider.dataset.hi;
    const v = lo + (hi - lo) * (+slider.value / 1000);
    sendValue(p, +v.toPrecision(6), performance.now());
  });
  slider.addEventListener('change', () => { slider.dataset.dragging = ''; centreSlider(slider, text.dataset.server); });
  slider.addEventListener('pointerdown', () => { slider.dataset.dragging = '1'; });
  tr.insertCell().appendChild(slider);
  const fit = document.createElement('input');
  fit.type = 'checkbox';
  fit.id = 'f-' + key;
  fit.title = 'fit this parameter';
  fit.addEventListener('change', () => post('/api/flag', { name: p.name, species: p.species, nucleus: p.nucleus, fit: fit.checked }));
  tr.insertCell().appendChild(fit);
  for (const c of ['sigma', 'ci', 'start']) {
    const td = tr.insertCell();
    td.id = c + '-' + key;
    td.className = 'num';
  }
  // Bounds of the fit (sent with it; empty for an open side).
  const td = tr.insertCell();
  for (const side of ['lo', 'hi']) {
    const b = document.createElement('input');
    b.type = 'text';
    b.className = 'bound';
    b.id = side + '-' + key;
    b.placeholder = side;
    b.title = `${side === 'lo' ? 'lower' : 'upper'} bound of ${key} in the fit`;
    b.value = bounds[key]?.[side] ?? '';
    b.addEventListener('input', () => { bounds[key] = { ...(bounds[key] || {}), [side]: b.value.trim() }; });
    td.appendChild(b);
  }
}

// The fit options as the panel and the bound inputs give them.
function fitOptions(s) {
  const o = { baseline: $('o-baseline').value === '' ? null : Number($('o-baseline').value), scale: $('o-scale').value,
    mask: $('o-mask').value, search: $('o-search').value, bounds: {} };
  const starts = $('o-starts').value.trim();
  if (o.search !== 'none') o.starts = /^\d+$/.test(starts) ? Number(starts) : starts;
  for (const p of allParams(s)) {
    const key = p.key;  // the library's parameter key, "1.lw_pp" or "1.n1.A_z"
    const b = bounds[key];
    if (p.fit && b && (b.lo || b.hi)) o.bounds[key] = [b.lo || null, b.hi || null];
  }
  return o;
}

// The panel shows the options the server holds (those of the last fit) when the page opens.
function fillOptions(o) {
  $('o-baseline').value = o.baseline === null ? '' : String(o.baseline);
  $('o-scale').value = o.scale;
  $('o-mask').value = o.mask.map(([lo, hi]) => `${lo}-${hi}`).join(', ');
  $('o-search').value = o.search;
  $('o-starts').value = String(o.starts);
  for (const [key, [lo, hi]] of Object.entries(o.bounds)) bounds[key] = { lo: lo ?? '', hi: hi ?? '' };
}

function centreSlider(slider, value) {
  const v = +value;
  const half = Math.abs(v) > 1e-6 ? Math.abs(v) * 0.5 : 1;
  slider.dataset.lo = v - half;
  slider.dataset.hi = v + half;
  slider.value = 500;
}

function buildTables(s) {
  const st = $('settings');
  st.replaceChildren();
  for (const [name, label, hint, choices] of SETTINGS) {
    const tr = st.insertRow();
    tr.insertCell().textContent = label;
    tr.insertCell().appendChild(settingControl(name, 0, choices, s.settings[name]));
    tr.insertCell().textContent = hint;
  }
  const box = $('params');
  box.replaceChildren();
  for (const sp of s.species) {
    const title = document.createElement('div');
    title.className = 'species-title';
    title.textContent = `Species ${sp.index}`;
    box.appendChild(title);
    const t = document.createElement('table');
    t.className = 'grid small';
    for (const [name, label, hint, choices] of SPECIES_SETTINGS) {
      const tr = t.insertRow();
      tr.insertCell().textContent = label;
      const td = tr.insertCell();
      td.colSpan = 2;
      td.appendChild(settingControl(name, sp.index, choices, sp.settings[name]));
      tr.insertCell().textContent = hint;
    }
    const head = t.createTHead().insertRow();
    for (const h of ['parameter', 'value', '', 'fit', 'σ', '95 % interval', 'start', 'bounds']) {
      const th = document.createElement('th');
      th.textContent = h;
      head.appendChild(th);
    }
    const body = t.createTBody();
    for (const p of sp.params) paramRow(body, p);
    for (const n of sp.nuclei) {
      const tr = body.insertRow();
      const td = tr.insertCell();
      td.colSpan = 8;
      td.className = 'dim';
      td.textContent = `nucleus ${n.index}, spin ${n.spin}`;
      for (const p of n.params) paramRow(body, p);
    }
    box.appendChild(t);
  }
}

function allParams(s) {
  const out = [];
  for (const sp of s.species) {
    out.push(...sp.params);
    for (const n of sp.nuclei) out.push(...n.params);
  }
  return out;
}

function setInput(input, value) {
  input.dataset.server = value;
  input.dataset.sent = '';
  if (document.activeElement !== input || input.tagName === 'SELECT') input.value = value;
  input.classList.remove('bad');
}

function fillTables(s) {
  for (const [name] of SETTINGS) setInput($(`v-0.${name}`), s.settings[name]);
  for (const sp of s.species)
    for (const [name] of SPECIES_SETTINGS) setInput($(`v-${sp.index}.${name}`), sp.settings[name]);
  for (const p of allParams(s)) {
    const key = p.key;  // the library's parameter key, "1.lw_pp" or "1.n1.A_z"
    setInput($('v-' + key), p.value);
    const slider = $('s-' + key);
    if (!slider.dataset.dragging) centreSlider(slider, p.value);
    $('f-' + key).checked = p.fit;
    $('sigma-' + key).textContent = p.sigma === undefined ? '' : p.sigma === null ? 'undetermined' : p.sigma;
    $('ci-' + key).textContent = p.lo === undefined || p.sigma === undefined || p.sigma === null ? '' : `${p.lo} … ${p.hi}`;
    $('start-' + key).textContent = p.start === undefined ? '' : p.start;
    for (const side of ['lo', 'hi']) $(side + '-' + key).disabled = !p.fit;
  }
  $('o-starts').disabled = $('o-search').value === 'none';
}

// ---- everything else -----------------------------------------------------------
function fullView(s) {
  const f = s.plot.field;
  return f.length ? { lo: Math.min(f[0], f[f.length - 1]), hi: Math.max(f[0], f[f.length - 1]) } : { lo: 0, hi: 1 };
}

function drawPlot() {
  if (!state) return;
  const all = fullView(state);
  if (!view || view.hi - view.lo > all.hi - all.lo) view = all;
  drawSpectrum($('plot'), { ...state.plot, best: state.fitting ? best : null }, view);
}

function render(s) {
  if (!s) return;
  const first = !state;
  state = s;
  if (first) fillOptions(s.options);
  const keys = JSON.stringify(allParams(s).map((p) => [p.species, p.nucleus, p.name]));
  if (keys !== tableKeys) { buildTables(s); tableKeys = keys; }
  fillTables(s);
  $('file').textContent = s.file;
  $('dirty').hidden = !s.dirty;
  $('saved').textContent = s.saved;
  $('error').textContent = s.error === null ? '–' : s.error;
  $('notes').textContent = [s.simNote, s.measuredNote].filter((x) => x).join(' · ');
  if (first) view = fullView(s);
  $('baselinekey').hidden = !s.plot.baseline;
  drawPlot();
  $('undo').disabled = s.history.cursor === 0 || s.fitting;
  $('redo').disabled = s.history.cursor + 1 >= s.history.entries.length || s.fitting;
  $('fit').disabled = !s.canFit || s.fitting;
  $('stop').disabled = !s.fitting;
  $('atstart').disabled = !s.hasFit || s.fitting;
  $('frombest').disabled = !s.hasFit || s.fitting;
  renderHistory(s);
  renderSets(s);
  renderFit(s);
  if (s.fitting && !polling) poll();
}

function renderHistory(s) {
  const ol = $('history');
  ol.replaceChildren();
  s.history.entries.forEach((e, i) => {
    const li = document.createElement('li');
    li.textContent = e.label + (e.error ? ` — ${e.error}` : '');
    li.className = i === s.history.cursor ? 'current' : i > s.history.cursor ? 'future' : '';
    li.addEventListener('click', () => post('/api/goto', { index: i }));
    ol.appendChild(li);
  });
  const cur = ol.children[s.history.cursor];
  if (cur) cur.scrollIntoView({ block: 'nearest' });
}

function renderSets(s) {
  const t = $('sets');
  t.replaceChildren();
  if (!s.sets.length) return;
  const keys = [...new Set(s.sets.flatMap((x) => Object.keys(x.values)))];
  const head = t.insertRow();
  for (const h of ['set', 'error', 'seed', ...keys, '']) {
    const th = document.createElement('th');
    th.textContent = h;
    head.appendChild(th);
  }
  s.sets.forEach((x, i) => {
    const tr = t.insertRow();
    tr.insertCell().textContent = x.name;
    for (const v of [x.error, x.seed ?? '', ...keys.map((k) => x.values[k] ?? '')]) {
      const td = tr.insertCell();
      td.className = 'num';
      td.textContent = v;
    }
    const td = tr.insertCell();
    const restore = document.createElement('button');
    restore.textContent = 'restore';
    restore.addEventListener('click', () => post('/api/sets/restore', { index: i }));
    const del = document.createElement('button');
    del.textContent = '×';
    del.title = 'forget this set';
    del.addEventListener('click', () => post('/api/sets/delete', { index: i }));
    td.append(restore, del);
  });
}

function renderFit(s) {
  const box = $('fitsummary');
  box.replaceChildren();
  if (s.fitMessage) {
    const p = document.createElement('div');
    p.className = 'warn';
    p.textContent = s.fitMessage;
    box.appendChild(p);
  }
  const f = s.fit;
  if (!f) return;
  $('p-seed').textContent = f.seed;
  const t = document.createElement('table');
  t.className = 'grid small';
  const row = (a, b) => { const tr = t.insertRow(); tr.insertCell().textContent = a; tr.insertCell().textContent = b; };
  row('final error', f.finalError);
  row('evaluations', f.evaluations);
  f.restarts.forEach(([n, e], i) => row(i === 0 ? 'start' : i === f.restarts.length - 1 ? 'final' : `restart ${i}`, `${e} after ${n}`));
  if (f.hasUncertainties) { row('noise', f.noise); row('reduced χ²', f.reducedChi2); }
  box.appendChild(t);
  if (f.linear.length) {
    const l = document.createElement('table');
    l.className = 'grid small';
    l.id = 'linear';
    const head = l.insertRow();
    for (const h of ['linear term', 'value', 'σ']) { const th = document.createElement('th'); th.textContent = h; head.appendChild(th); }
    for (const x of f.linear) {
      const tr = l.insertRow();
      tr.insertCell().textContent = x.name;
      for (const v of [x.value, x.sigma ?? '–']) { const td = tr.insertCell(); td.className = 'num'; td.textContent = v; }
    }
    box.appendChild(l);
  }
  if (f.correlation) {
    const c = document.createElement('table');
    c.className = 'grid small';
    const head = c.insertRow();
    head.insertCell().textContent = 'correlation';
    for (const n of f.names) head.insertCell().textContent = n;
    f.correlation.forEach((row, i) => {
      const tr = c.insertRow();
      tr.insertCell().textContent = f.names[i];
      for (const v of row) { const td = tr.insertCell(); td.className = 'num'; td.textContent = v ?? '–'; }
    });
    box.appendChild(c);
  }
  for (const w of f.warnings) {
    const p = document.createElement('div');
    p.className = 'warn';
    p.textContent = w;
    box.appendChild(p);
  }
}

function renderProgress(p) {
  if (!p || p.evaluations === undefined) return;
  $('p-seed').textContent = p.seed;
  $('p-evals').textContent = p.evaluations;
  $('p-error').textContent = p.error;
  $('p-best').textContent = p.bestError;
  drawHistory($('errplot'), p.history);
}

async function poll() {
  polling = true;
  try {
    for (;;) {
      const p = await call('GET', '/api/fit');
      progress = p;
      best = p.trace || null;
      renderProgress(p);
      if (!p.running) break;
      drawPlot();
      await new Promise((r) => setTimeout(r, 120));
    }
    best = null;
    render(await call('GET', '/api/state'));
  } catch (e) {
    message(e.message);
  }
  polling = false;
}

// ---- plot zoom and pan on the field axis ------------------------------------------
function plotX(evt) {
  const r = $('plot').getBoundingClientRect();
  const L = 52 / 800, R = 10 / 800;
  const f = ((evt.clientX - r.left) / r.width - L) / (1 - L - R);
  return view.lo + f * (view.hi - view.lo);
}
function zoom(factor, centre) {
  const all = fullView(state);
  let lo = centre - (centre - view.lo) * factor, hi = centre + (view.hi - centre) * factor;
  if (hi - lo >= all.hi - all.lo) { view = all; } else {
    if (lo < all.lo) { hi += all.lo - lo; lo = all.lo; }
    if (hi > all.hi) { lo -= hi - all.hi; hi = all.hi; }
    view = { lo, hi };
  }
  drawPlot();
}
function setupPlot() {
  const svg = $('plot');
  svg.addEventListener('wheel', (e) => { e.preventDefault(); zoom(e.deltaY > 0 ? 1.25 : 0.8, plotX(e)); }, { passive: false });
  let drag = null;
  svg.addEventListener('pointerdown', (e) => { drag = { x: plotX(e), view: { ...view } }; svg.setPointerCapture(e.pointerId); });
  svg.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const all = fullView(state), w = drag.view.hi - drag.view.lo;
    view = drag.view;
    let lo = drag.view.lo - (plotX(e) - drag.x);
    lo = Math.max(all.lo, Math.min(all.hi - w, lo));
    view = { lo, hi: lo + w };
    drawPlot();
  });
  svg.addEventListener('pointerup', () => { drag = null; });
  svg.addEventListener('dblclick', () => { view = fullView(state); drawPlot(); });
  $('zoomin').addEventListener('click', () => zoom(0.5, (view.lo + view.hi) / 2));
  $('zoomout').addEventListener('click', () => zoom(2, (view.lo + view.hi) / 2));
  $('zoomreset').addEventListener('click', () => { view = fullView(state); drawPlot(); });
}

// ---- buttons ----------------------------------------------------------------------------
function setup() {
  $('undo').addEventListener('click', () => post('/api/undo'));
  $('redo').addEventListener('click', () => post('/api/redo'));
  $('save').addEventListener('click', async () => {
    // The files changed outside the studio: overwrite only when the user says so.
    try {
      render(await call('POST', '/api/save', {}));
      message('');
    } catch (e) {
      if (e.status === 412 && window.confirm(e.message + '.\n\nOverwrite them with the studio\'s values?')) await post('/api/save', { overwrite: true });
      else message(e.message);
    }
  });
  $('fit').addEventListener('click', async () => {
    const text = $('seed').value.trim();
    if (text !== '' && !/^\d+$/.test(text)) { message('the seed is a whole number from 0 to 2147483647'); return; }
    best = null;
    drawHistory($('errplot'), []);
    for (const id of ['p-evals', 'p-error', 'p-best']) $(id).textContent = '–';
    await post('/api/fit', { seed: text === '' ? null : Number(text), options: fitOptions(state) });
  });
  $('stop').addEventListener('click', () => post('/api/stop'));
  $('o-search').addEventListener('change', () => { $('o-starts').disabled = $('o-search').value === 'none'; });
  $('atstart').addEventListener('click', () => post('/api/start'));
  $('frombest').addEventListener('click', () => post('/api/best'));
  $('saveset').addEventListener('click', async () => {
    const name = $('setname').value.trim() || `set ${state.sets.length + 1}`;
    if (await post('/api/sets', { name })) $('setname').value = '';
  });
  document.addEventListener('keydown', (e) => {
    if (e.target.tagName === 'INPUT' || !(e.ctrlKey || e.metaKey)) return;
    if (e.key === 'z') { e.preventDefault(); post('/api/undo'); }
    if (e.key === 'y' || (e.key === 'Z' && e.shiftKey)) { e.preventDefault(); post('/api/redo'); }
  });
  window.addEventListener('beforeunload', (e) => {
    if (state && state.dirty) { e.preventDefault(); e.returnValue = ''; }
  });
  setupPlot();
  drawHistory($('errplot'), []);
}

setup();
call('GET', '/api/state').then(render).catch((e) => message(e.message));
