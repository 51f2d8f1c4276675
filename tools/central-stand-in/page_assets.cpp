// The files of the stand-in's page (page_api.cpp). Everything the page
// needs is here: it loads nothing from elsewhere and draws its plots itself
// as SVG.
namespace standin {

// The ids and names in this markup are what kPageJS works with, so change both together. Each
// table needs its tbody, since the script fills tBodies[0], and its header cells must keep the
// order in which the matching render function lists its cells. Input names become the JSON keys of
// the request that formValues builds, and the metric options' values are the keys read from each
// series point. In the batches form the script looks at the pressed button's name: "fail" sends
// fail_batches, anything else refuse_batches, so pressing Enter, which submits through the first
// button, refuses.
extern const char kPageHTML[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Central server stand-in</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>Central server stand-in</h1>
  <p class="sub">What the central side has received from the simulated site. <span id="clock"></span></p>
  <p id="banner" class="banner" hidden></p>
</header>
<main>
  <section>
    <h2>Site collector</h2>
    <table id="pairing"><tbody></tbody></table>
  </section>
  <section>
    <h2>Last heartbeat</h2>
    <table id="heartbeat"><tbody></tbody></table>
  </section>
  <section class="wide">
    <h2>Latest observation per device</h2>
    <table id="latest">
      <thead><tr><th>Device</th><th>Received</th><th>Revision</th><th>State</th><th>Alarms</th><th>Power kW</th><th>Frequency Hz</th><th>rpm</th><th>Metrics</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section class="wide">
    <h2>Over time</h2>
    <p><label for="metric">Metric</label>
      <select id="metric">
        <option value="total_power_kw">Total power (kW)</option>
        <option value="frequency_hz">Frequency (Hz)</option>
        <option value="engine_rpm">Engine speed (rpm)</option>
        <option value="water_temp_c">Water temperature (°C)</option>
        <option value="alarms">Active alarms</option>
      </select></p>
    <div id="plots" class="plots"></div>
  </section>
  <section class="wide">
    <h2>Refused and failed batches</h2>
    <table id="refused">
      <thead><tr><th>Received</th><th>Status</th><th>Error</th><th>Observation</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section class="wide">
    <h2>Site configuration</h2>
    <table id="site">
      <thead><tr><th>Assignment</th><th>Name</th><th>Profile</th><th>Transport</th><th>Port</th><th>Interval s</th><th>Revision</th><th>State</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section class="wide controls">
    <h2>Controls</h2>
    <form id="add" class="row">
      <strong>Add a controller</strong>
      <label>Id <input name="collector_id" required pattern="[a-z0-9-]+" size="10" value="genset-6"></label>
      <label>Port <input name="port" type="number" min="1" max="65535" required value="15023"></label>
      <label>Unit <input name="unit_id" type="number" min="1" max="247" value="3"></label>
      <label>Profile <select name="profile">
        <option>deif_agc150_1_38_y</option><option>deif_agc150_1_37_site</option>
        <option selected>deif_agc150_1_17_1_core</option></select></label>
      <label>Transport <select name="transport"><option>modbus_tcp</option><option>rtu_over_tcp</option></select></label>
      <button>Add</button>
    </form>
    <form id="interval" class="row">
      <strong>Polling interval</strong>
      <label>Seconds <input name="seconds" type="number" min="1" max="86400" required value="10"></label>
      <button>Set for every controller</button>
    </form>
    <form id="archive" class="row">
      <strong>Archive</strong>
      <label>Assignment <select name="collector_id" id="archive-id"></select></label>
      <button>Archive</button>
    </form>
    <form id="batches" class="row">
      <strong>Next batches</strong>
      <label>Count <input name="count" type="number" min="1" max="1000" value="3"></label>
      <button name="refuse" value="1">Refuse (400)</button>
      <button name="fail" value="1">Fail (500)</button>
    </form>
    <form id="down" class="row">
      <strong>Outage</strong>
      <label>Seconds <input name="seconds" type="number" min="1" max="3600" value="30"></label>
      <button>Take the server down</button>
    </form>
    <div class="row">
      <strong>Pairing</strong>
      <button id="revoke" type="button">Revoke the token</button>
      <button id="code" type="button">Issue a pairing code</button>
      <button id="clear" type="button">Clear scripted faults</button>
    </div>
    <p id="result" role="status" aria-live="polite"></p>
  </section>
</main>
</body>
</html>
)html";

// Colours go through the custom properties on :root, so the dark scheme only redefines those and
// the other rules stay the same. The classes ok, bad, muted, num, plot, line and axis are set by
// kPageJS when it builds cells and charts. The polyline needs fill: none, because SVG otherwise
// fills the area it encloses. The banner rule must not set display, which would override the
// hidden attribute the script toggles. Sections scroll sideways so that a wide table doesn't
// stretch the page, and #result keeps a line's height so that the first message doesn't shift the
// layout.
extern const char kPageCSS[] = R"css(
:root { color-scheme: light dark; --fg: #1d232a; --bg: #f6f7f9; --card: #fff; --line: #d6dbe1; --muted: #5b6570;
        --accent: #1f6feb; --bad: #b42318; --good: #18794e; --warn: #9a6700; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6e9ed; --bg: #111418; --card: #1a1f25; --line: #2d353e; --muted: #9aa5b1; --accent: #58a6ff;
          --bad: #ff7b72; --good: #3fb950; --warn: #d29922; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
header { padding: 16px 24px 0; }
h1 { margin: 0; font-size: 20px; }
h2 { margin: 0 0 8px; font-size: 15px; }
.sub { margin: 4px 0 0; color: var(--muted); }
.banner { margin: 8px 0 0; padding: 8px 12px; border-radius: 6px; background: var(--warn); color: #fff; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(340px, 1fr)); gap: 16px; padding: 16px 24px 32px; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 12px 16px; overflow-x: auto; }
section.wide { grid-column: 1 / -1; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; }
td.num { font-variant-numeric: tabular-nums; }
.ok { color: var(--good); }
.bad { color: var(--bad); }
.muted { color: var(--muted); }
.plots { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 12px; }
.plot { border: 1px solid var(--line); border-radius: 6px; padding: 6px 8px; }
.plot h3 { margin: 0 0 4px; font-size: 13px; }
.plot svg { width: 100%; height: 120px; display: block; }
.plot .line { fill: none; stroke: var(--accent); stroke-width: 1.5; }
.plot .axis { stroke: var(--line); stroke-width: 1; }
.plot text { fill: var(--muted); font-size: 10px; }
.row { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 12px; padding: 6px 0; border-bottom: 1px solid var(--line); }
.row strong { min-width: 140px; }
input, select, button { font: inherit; color: inherit; background: var(--bg); border: 1px solid var(--line); border-radius: 4px; padding: 3px 6px; }
button { cursor: pointer; background: var(--accent); color: #fff; border-color: var(--accent); }
button:focus-visible, input:focus-visible, select:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
#result { min-height: 1.4em; margin: 8px 0 0; }
)css";

// Every 2 s refresh fetches the overview and render redraws everything from it; `last` lets a
// metric change redraw without a fetch. Received strings go in through textContent, so markup in
// them shows as text. formValues turns all-digit fields into numbers but keeps collector_id a
// string. renderSite restores the archive choice after rebuilding its options. In renderPlots x
// follows the index among all points, so a missing value leaves its slot and the line bridges it:
// of three points the middle one lies at 42 + 258 * 0.5 = 171. A flat series of 50 gets the range
// 49 to 51, avoiding division by zero, and is drawn at y = 2 + 102 * 0.5 = 53.
extern const char kPageJS[] = R"js('use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';
  let last = null;

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function row(cells) {
    const tr = document.createElement('tr');
    for (const c of cells) tr.appendChild(c instanceof Node ? c : el('td', c));
    return tr;
  }
  function fill(tbody, rows) { tbody.replaceChildren(...rows); }
  function time(t) { return t ? t.replace('T', ' ').replace(/\.\d+Z$|Z$/, ' UTC') : ''; }
  function num(v, digits) { return v === null || v === undefined ? '–' : Number(v).toFixed(digits); }

  function renderPairing(o) {
    const rows = o.collectors.map((c) => row([c.id, el('td', c.revoked ? 'token revoked' : 'paired', c.revoked ? 'bad' : 'ok')]));
    if (!rows.length) rows.push(row(['no collector paired yet', '']));
    rows.push(row(['Observations received', o.ingested]));
    rows.push(row(['Batches received', o.batch_count]));
    rows.push(row(['Heartbeats received', o.heartbeat_count]));
    rows.push(row(['Scripted answers in force', o.rules_in_force]));
    fill($('pairing').tBodies[0], rows);
  }

  function renderHeartbeat(o) {
    const rows = [];
    const h = o.heartbeat;
    if (!h) {
      rows.push(row(['none yet', '']));
    } else {
      const b = h.heartbeat;
      rows.push(row(['Received', time(h.received_at)]));
      rows.push(row(['Status', el('td', b.status, b.status === 'running' ? 'ok' : 'bad')]));
      rows.push(row(['Version', b.version]));
      rows.push(row(['Queue depth', b.queue_depth]));
      if (b.applied_site_revision !== undefined) rows.push(row(['Applied site revision', b.applied_site_revision]));
      const s = b.statistics;
      if (s) {
        const t = s.today || {};
        rows.push(row(['Today: pulls ok / failed', `${t.successful_pulls} / ${t.failed_pulls}`]));
        rows.push(row(['Today: records delivered', t.delivered_records]));
        rows.push(row(['Today: upload attempts / failures', `${t.upload_attempts} / ${t.upload_failures}`]));
        if (s.queue) rows.push(row(['Queue: records / retained', `${s.queue.records} / ${s.queue.retained_rejected}`]));
      }
    }
    fill($('heartbeat').tBodies[0], rows);
  }

  function renderLatest(o) {
    const rows = [];
    for (const [id, entry] of Object.entries(o.latest)) {
      const ob = entry.observation;
      const d = ob.data || {};
      const m = d.metrics || {};
      const state = ob.error_code ? el('td', ob.error_code, 'bad') : el('td', ob.complete ? 'complete' : 'incomplete', ob.complete ? 'ok' : 'bad');
      const alarms = (d.alarms || []).concat(d.alarm_flags || []);
      rows.push(row([id, time(entry.received_at), ob.config_revision, state,
        el('td', alarms.length ? alarms.join(', ') : 'none', alarms.length ? 'bad' : 'muted'),
        el('td', num(m.total_power_kw, 0), 'num'), el('td', num(m.frequency_hz, 2), 'num'),
        el('td', num(m.engine_rpm, 0), 'num'),
        el('td', `${Object.values(m).filter((v) => v !== null).length} of ${Object.keys(m).length}`, 'num')]));
    }
    if (!rows.length) rows.push(row(['nothing received yet']));
    fill($('latest').tBodies[0], rows);
  }

  function renderRefused(o) {
    const rows = o.refused.map((r) => row([time(r.received_at), el('td', r.status, 'bad'), r.error, r.refused_id]));
    if (!rows.length) rows.push(row(['none']));
    fill($('refused').tBodies[0], rows);
  }

  function renderSite(o) {
    const rows = o.site.assignments.map((a) => row([a.collector_id, a.name, a.profile, a.transport, a.port,
      a.poll_interval_seconds, a.config_revision,
      el('td', a.archived ? 'archived' : a.commissioned ? 'active' : 'not commissioned', a.archived ? 'muted' : a.commissioned ? 'ok' : 'bad')]));
    fill($('site').tBodies[0], rows);
    const select = $('archive-id');
    const chosen = select.value;
    select.replaceChildren(...o.site.assignments.filter((a) => !a.archived).map((a) => {
      const opt = el('option', a.collector_id);
      opt.value = a.collector_id;
      return opt;
    }));
    if (chosen) select.value = chosen;
  }

  function svg(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  }

  // One small line chart per device: the chosen metric over the points the
  // server keeps, scaled to its own range.
  function renderPlots(o) {
    const metric = $('metric').value;
    const charts = [];
    for (const [id, points] of Object.entries(o.series)) {
      const values = points.map((p) => p[metric]).filter((v) => typeof v === 'number');
      const box = el('div', null, 'plot');
      box.appendChild(el('h3', id));
      const W = 300, H = 120, L = 42, B = 14;
      const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': `${metric} of ${id}` });
      chart.appendChild(svg('line', { x1: L, y1: H - B, x2: W, y2: H - B, class: 'axis' }));
      chart.appendChild(svg('line', { x1: L, y1: 2, x2: L, y2: H - B, class: 'axis' }));
      if (values.length) {
        let lo = Math.min(...values), hi = Math.max(...values);
        if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
        const pts = [];
        points.forEach((p, i) => {
          const v = p[metric];
          if (typeof v !== 'number') return;
          const x = L + (W - L) * (points.length === 1 ? 1 : i / (points.length - 1));
          const y = 2 + (H - B - 4) * (1 - (v - lo) / (hi - lo));
          pts.push(`${x.toFixed(1)},${y.toFixed(1)}`);
        });
        chart.appendChild(svg('polyline', { points: pts.join(' '), class: 'line' }));
        const top = svg('text', { x: 2, y: 10 }); top.textContent = num(hi, hi > 100 ? 0 : 2);
        const bottom = svg('text', { x: 2, y: H - B }); bottom.textContent = num(lo, hi > 100 ? 0 : 2);
        const span = svg('text', { x: L + 4, y: H - 2 });
        span.textContent = `${time(points[0].t)} – ${time(points[points.length - 1].t).slice(11)}`;
        chart.append(top, bottom, span);
      } else {
        const t = svg('text', { x: L + 8, y: H / 2 }); t.textContent = 'no values';
        chart.appendChild(t);
      }
      box.appendChild(chart);
      charts.push(box);
    }
    if (!charts.length) charts.push(el('p', 'no readings yet', 'muted'));
    $('plots').replaceChildren(...charts);
  }

  function render(o) {
    last = o;
    $('clock').textContent = `Server time ${time(o.server_time)}.`;
    const banner = $('banner');
    banner.hidden = o.down_for_ms <= 0;
    banner.textContent = o.down_for_ms > 0 ? `The server is down for another ${Math.ceil(o.down_for_ms / 1000)} s.` : '';
    renderPairing(o); renderHeartbeat(o); renderLatest(o); renderRefused(o); renderSite(o); renderPlots(o);
  }

  async function refresh() {
    try {
      const r = await fetch('/admin/overview', { cache: 'no-store' });
      if (r.ok) render(await r.json());
    } catch (e) { /* the next refresh tries again */ }
  }

  async function control(body) {
    const out = $('result');
    try {
      const r = await fetch('/admin/control', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const answer = await r.json();
      out.textContent = r.ok ? (answer.code ? `Pairing code: ${answer.code}` : `Done (${body.action}).`) : `Refused: ${answer.error}`;
    } catch (e) {
      out.textContent = `Failed: ${e.message}`;
    }
    refresh();
  }

  function formValues(form) {
    const v = {};
    for (const [k, x] of new FormData(form).entries()) v[k] = /^\d+$/.test(x) && k !== 'collector_id' ? Number(x) : x;
    return v;
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('add').addEventListener('submit', (e) => { e.preventDefault(); control({ action: 'add_controller', ...formValues(e.target) }); });
    $('interval').addEventListener('submit', (e) => { e.preventDefault(); control({ action: 'set_interval', ...formValues(e.target) }); });
    $('archive').addEventListener('submit', (e) => { e.preventDefault(); control({ action: 'archive', ...formValues(e.target) }); });
    $('batches').addEventListener('submit', (e) => {
      e.preventDefault();
      const count = Number(new FormData(e.target).get('count'));
      control({ action: e.submitter && e.submitter.name === 'fail' ? 'fail_batches' : 'refuse_batches', count });
    });
    $('down').addEventListener('submit', (e) => { e.preventDefault(); control({ action: 'down', ...formValues(e.target) }); });
    $('revoke').addEventListener('click', () => control({ action: 'revoke' }));
    $('code').addEventListener('click', () => control({ action: 'issue_code' }));
    $('clear').addEventListener('click', () => control({ action: 'clear_rules' }));
    $('metric').addEventListener('change', () => { if (last) renderPlots(last); });
    refresh();
    setInterval(refresh, 2000);
  });
})();
)js";

}  // namespace standin
