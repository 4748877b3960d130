// SVG plots of the studio: the spectra with their residual below, and the
// fit's error history.  Only drawing happens here; every value comes from
// the server.
const NS = 'http://www.w3.org/2000/svg';

function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

// Round tick steps (1, 2, 5 times a power of ten) giving about n ticks.
export function ticks(lo, hi, n) {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / n;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw);
  const out = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push(+t.toPrecision(12));
  return out;
}

function pathOf(xs, ys, sx, sy, lo, hi) {
  let d = '';
  for (let i = 0; i < xs.length; i++) {
    // One point beyond each end of the view, so lines run to the edge.
    if (xs[i] < lo && !(xs[i + 1] >= lo)) continue;
    if (xs[i] > hi && !(xs[i - 1] <= hi)) continue;
    d += (d ? 'L' : 'M') + sx(xs[i]).toFixed(1) + ' ' + sy(ys[i]).toFixed(1);
  }
  return d;
}

function range(arrays, xs, lo, hi) {
  let mn = Infinity, mx = -Infinity;
  for (const a of arrays) {
    if (!a) continue;
    for (let i = 0; i < a.length; i++) {
      if (xs[i] < lo || xs[i] > hi) continue;
      if (a[i] < mn) mn = a[i];
      if (a[i] > mx) mx = a[i];
    }
  }
  if (!(mx > mn)) { mn = -1; mx = 1; }
  const pad = (mx - mn) * 0.06;
  return [mn - pad, mx + pad];
}

// The spectrum plot.  data: {field, measured, sim, best, baseline, residual,
// species: [{name, y}] (each drawn as trace "species0", ...)}; view:
// {lo, hi} of the field axis.
export function drawSpectrum(svg, data, view) {
  const W = 800, H = 460, L = 52, R = 10, T = 8, gap = 26, top = 300, bottom = H - T - top - gap - 22;
  svg.replaceChildren();
  const xs = data.field || [];
  if (!xs.length) {
    el('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle' }, svg).textContent = 'no spectrum to show';
    return;
  }
  const { lo, hi } = view;
  const sx = (x) => L + ((x - lo) / (hi - lo)) * (W - L - R);
  el('clipPath', { id: 'clip' }, el('defs', {}, svg)).appendChild(el('rect', { x: L, y: 0, width: W - L - R, height: H }));

  const panel = (y0, h, series, label) => {
    const [mn, mx] = range(series.map((s) => s[0]), xs, lo, hi);
    const sy = (y) => y0 + h - ((y - mn) / (mx - mn)) * h;
    for (const t of ticks(mn, mx, h > 150 ? 6 : 2)) {
      el('line', { class: 'gridline', x1: L, x2: W - R, y1: sy(t), y2: sy(t) }, svg);
      el('text', { x: L - 4, y: sy(t) + 4, 'text-anchor': 'end' }, svg).textContent = String(t);
    }
    if (mn < 0 && mx > 0) el('line', { class: 'zero', x1: L, x2: W - R, y1: sy(0), y2: sy(0) }, svg);
    el('rect', { class: 'axis', x: L, y: y0, width: W - L - R, height: h }, svg);
    el('text', { x: L + 6, y: y0 + 13 }, svg).textContent = label;
    const g = el('g', { 'clip-path': 'url(#clip)' }, svg);
    for (const [ys, cls] of series) if (ys && ys.length === xs.length) el('path', { id: cls, class: 'trace ' + cls, d: pathOf(xs, ys, sx, sy, lo, hi) }, g);
  };
  const species = (data.species || []).map((t, i) => [t.y, 'species' + (i % 6)]);
  panel(T, top, [[data.measured, 'measured'], ...species, [data.sim, 'sim'], [data.best, 'best'], [data.baseline, 'baseline']], '');
  panel(T + top + gap, bottom, [[data.residual, 'residual']], 'residual');
  for (const t of ticks(lo, hi, 8)) {
    const x = sx(t);
    if (x < L - 0.5 || x > W - R + 0.5) continue;
    el('line', { class: 'axis', x1: x, x2: x, y1: T + top, y2: T + top + 4 }, svg);
    el('line', { class: 'axis', x1: x, x2: x, y1: H - 22, y2: H - 18 }, svg);
    if (x < W - R - 22) el('text', { x, y: H - 6, 'text-anchor': 'middle' }, svg).textContent = String(t);  // clear of the unit
  }
  el('text', { x: W - R, y: H - 6, 'text-anchor': 'end' }, svg).textContent = 'G';
}

// The best error against the evaluation count, on a logarithmic error axis.
export function drawHistory(svg, points) {
  const W = 360, H = 140, L = 56, R = 8, T = 8, B = 20;
  svg.replaceChildren();
  if (!points || !points.length) {
    el('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle' }, svg).textContent = 'error history of a fit';
    return;
  }
  const xs = points.map((p) => p[0]), ys = points.map((p) => Math.log10(Math.max(+p[1], 1e-30)));
  const x0 = 0, x1 = Math.max(...xs, 1);
  let y0 = Math.min(...ys), y1 = Math.max(...ys);
  if (!(y1 > y0)) { y0 -= 0.5; y1 += 0.5; }
  const sx = (x) => L + ((x - x0) / (x1 - x0)) * (W - L - R);
  const sy = (y) => T + (1 - (y - y0) / (y1 - y0)) * (H - T - B);
  el('rect', { class: 'axis', x: L, y: T, width: W - L - R, height: H - T - B }, svg);
  for (const t of [y0, y1]) el('text', { x: L - 4, y: sy(t) + 4, 'text-anchor': 'end' }, svg).textContent = (+Math.pow(10, t).toPrecision(3)).toString();
  for (const t of ticks(x0, x1, 4)) el('text', { x: sx(t), y: H - 6, 'text-anchor': 'middle' }, svg).textContent = String(t);
  // Steps: the best error holds until the next improvement.
  let d = '';
  for (let i = 0; i < xs.length; i++) {
    d += (i ? 'H' + sx(xs[i]).toFixed(1) + 'V' : 'M' + sx(xs[i]).toFixed(1) + ' ') + sy(ys[i]).toFixed(1);
  }
  d += 'H' + sx(x1).toFixed(1);
  el('path', { id: 'errhist', class: 'trace hist', d }, svg);
}
