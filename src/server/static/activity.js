// What the worker does now and what the machine did for the network: the
// headline, the history's totals and charts, the recent units and the engines
// by role. It follows the status payloads the page's own script receives
// ("morvalin:status" and "morvalin:gpu" events) and polls "/api/history".
// Everything from the server is shown as text, never as markup.
(function () {
  'use strict';

  const HISTORY_POLL_MS = 5000;
  const $ = (id) => document.getElementById(id);
  const COLOURS = {
    text: '#9aa3bd', grid: 'rgba(154,163,189,0.14)', load: '#2196f3', baseline: '#4caf50', threshold: '#ffc107',
    aside: 'rgba(244,67,54,0.22)', unit: '#e6e8f0', units: '#4caf50', tokens: '#9c6ade', failed: '#f44336',
    engine: '#2196f3', own: '#ff9800',
  };
  // The words a person reads for a role's units.
  const ROLE_WORDS = { inference: 'chat', embedding: 'embedding', transcription: 'transcription' };

  const A = {
    status: null,
    gpu: null,
    history: null,
    charts: {},
    offline: false,
  };
  window.morvalinCharts = A.charts;

  // ---------- helpers ----------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function num(v) { const n = Number(v); return Number.isFinite(n) ? n : 0; }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function list(v) { return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []; }

  function fmtCount(n) {
    n = num(n);
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' B';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + ' M';
    if (n >= 1e4) return (n / 1e3).toFixed(1) + ' k';
    return Math.round(n).toLocaleString('en');
  }
  function fmtDuration(s) {
    s = Math.round(num(s));
    if (s <= 0) return '0m';
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + 'd ' + h + 'h';
    if (h > 0) return h + 'h ' + m + 'm';
    if (m > 0) return m + 'm';
    return s + 's';
  }
  function fmtMs(ms) {
    ms = num(ms);
    if (ms >= 10000) return Math.round(ms / 1000) + ' s';
    if (ms >= 1000) return (ms / 1000).toFixed(1) + ' s';
    if (ms >= 10) return Math.round(ms) + ' ms';
    if (ms >= 1) return ms.toFixed(1) + ' ms';
    return Math.round(ms * 1000) + ' µs';
  }
  function fmtMB(mb) {
    mb = num(mb);
    return mb >= 1024 ? (mb / 1024).toFixed(1) + ' GB' : Math.round(mb) + ' MB';
  }
  function clock(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }
  function plural(n, word) { return fmtCount(n) + ' ' + word + (num(n) === 1 ? '' : 's'); }
  function pct(share) { return Math.round(num(share) * 100) + ' %'; }
  function joinWords(words) {
    if (words.length <= 1) return words.join('');
    return words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1];
  }
  function hostOf(url) {
    try { return new URL(str(url).replace(/^ws/, 'http')).host; } catch (e) { return ''; }
  }

  // ---------- headline ----------

  // headline is the one sentence that says what the worker does now, and the
  // class that colours it.
  function headline(p) {
    const reason = (p.status_reason && typeof p.status_reason === 'object') ? p.status_reason : {};
    const code = str(reason.code);
    const status = str(p.worker_status);
    if (code === 'setup') return ['Not set up yet — enter the manager’s address below', 'warn'];
    if (!p.connected) {
      const host = hostOf(p.manager_url);
      if (code === 'connecting') return ['Connecting to the manager' + (host ? ' at ' + host : '') + '…', 'idle'];
      return ['Cannot reach the manager' + (host ? ' at ' + host : '') + ' — retrying', 'bad'];
    }
    if (!(p.consent && p.consent.accepted)) return ['Waiting for your consent', 'warn'];
    if (p.paused) {
      const reasons = list(p.pause_reasons);
      const rule = reasons.find((r) => r.kind !== 'owner' && r.kind !== 'hold_down');
      if (rule && str(rule.text)) return ['Paused: ' + str(rule.text), 'idle'];
      if (reasons.some((r) => r.kind === 'owner')) return ['Paused by you', 'idle'];
      if (reasons.some((r) => r.kind === 'hold_down')) return ['Paused: waiting a moment before resuming', 'idle'];
      return ['Paused', 'idle'];
    }
    if (code === 'downloading' || code === 'installing' || status === 'updating') {
      return [code === 'downloading' ? 'Downloading what the engines need' : 'Installing an update', 'idle'];
    }
    if (status === 'gpu_busy') return ['Stepped aside: you are using the GPU', 'idle'];
    if (status === 'errored') return ['Something went wrong — see the error below', 'bad'];
    const roles = list(p.llm_instances).map((i) => str(i.role)).filter(Boolean);
    if (roles.length && status !== 'llm_unreachable') {
      const words = [...new Set(roles.map((r) => ROLE_WORDS[r] || r))].sort();
      const where = p.gpu_supported ? 'on your GPU' : 'on this computer';
      return ['Serving ' + joinWords(words) + ' units ' + where, 'good'];
    }
    if (status === 'llm_unreachable') return [roles.length ? 'The engine is not answering' : 'Starting the engine…', 'idle'];
    return ['Connected — waiting for the manager to give this machine work', 'idle'];
  }

  function renderHeadline() {
    const h = $('headline');
    if (A.offline) {
      h.textContent = 'The worker is not running';
      h.className = 'headline bad';
      h.hidden = false;
      return;
    }
    if (!A.status) return;
    const [text, cls] = headline(A.status);
    h.textContent = text;
    h.className = 'headline ' + cls;
    h.hidden = false;
  }

  // ---------- totals ----------

  function renderTotals(h) {
    const box = $('activity-totals');
    const periods = [['Today', h.today], ['Last 7 days', h.week], ['In all', h.all]];
    box.replaceChildren(...periods.map(([name, s]) => {
      s = s && typeof s === 'object' ? s : {};
      const col = el('div', 'period');
      col.appendChild(el('div', 'period-name', name));
      col.appendChild(el('div', 'period-units', fmtCount(s.units)));
      col.appendChild(el('div', 'period-sub', 'units · ' + fmtCount(s.tokens) + ' tokens'));
      const time = el('div', 'period-time');
      time.appendChild(el('span', 'lent', 'lent ' + pct(s.lent_share)));
      time.appendChild(el('span', 'aside', 'stepped aside ' + fmtDuration(s.aside_seconds)));
      col.appendChild(time);
      if (num(s.failed) > 0) col.appendChild(el('div', 'period-failed', num(s.failed) + ' failed'));
      return col;
    }));
    const ul = $('activity-by-kind');
    const rows = [];
    const byRole = h.all && h.all.by_role && typeof h.all.by_role === 'object' ? h.all.by_role : {};
    Object.keys(byRole).sort().forEach((role) => {
      const kinds = byRole[role] && typeof byRole[role] === 'object' ? byRole[role] : {};
      Object.keys(kinds).sort().forEach((kind) => {
        const c = kinds[kind] || {};
        const li = el('li');
        li.appendChild(el('span', 'pill', role));
        li.appendChild(el('span', 'kind', kind.replace('_', ' ')));
        li.appendChild(el('span', 'end', plural(c.units, 'unit') + ' · ' + plural(c.tokens, 'token')));
        rows.push(li);
      });
    });
    ul.replaceChildren(...rows);
    ul.hidden = rows.length === 0;
  }

  // ---------- charts ----------

  function axis(extra) {
    return Object.assign({
      stroke: COLOURS.text, grid: { stroke: COLOURS.grid, width: 1 }, ticks: { stroke: COLOURS.grid, width: 1 },
      font: '11px system-ui, sans-serif',
    }, extra || {});
  }

  // timeAxis labels times as the clock reads them: seconds too over a short span.
  function timeAxis() {
    return axis({
      values: (u, vals) => {
        const span = vals.length > 1 ? vals[vals.length - 1] - vals[0] : 0;
        const opts = span < 300 ? { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }
          : { hour: '2-digit', minute: '2-digit', hour12: false };
        return vals.map((v) => new Date(v * 1000).toLocaleTimeString([], opts));
      },
      space: 64,
    });
  }

  // pow10Splits puts the grid of a log scale on the powers of ten only.
  function pow10Splits(u, axisIdx, min, max) {
    const out = [];
    for (let e = Math.floor(Math.log10(Math.max(min, 1e-6))); e <= Math.ceil(Math.log10(Math.max(max, 1e-6))); e++) {
      const v = Math.pow(10, e);
      if (v >= min * 0.999 && v <= max * 1.001) out.push(v);
    }
    return out;
  }

  function chartWidth(id) { return Math.max(240, $(id).clientWidth || 480); }

  // chart makes the chart in the box id once and then only gives it new data.
  function chart(id, opts, data) {
    const c = A.charts[id];
    if (c) {
      c.setData(data);
      return c;
    }
    if (typeof window.uPlot !== 'function') return null;
    $(id).replaceChildren();
    const made = new window.uPlot(Object.assign({ width: chartWidth(id), height: 170 }, opts), data, $(id));
    A.charts[id] = made;
    return made;
  }

  function effectiveThreshold(g) {
    if (!g) return null;
    const user = num(g.user_baseline);
    if (user > 0) return user;
    return num(g.fleet_baseline) > 0 ? num(g.fleet_baseline) : 30;
  }

  function renderLoad(h) {
    const samples = Array.isArray(h.load) ? h.load.filter(Array.isArray) : [];
    const xs = [], util = [], base = [], thr = [], units = [], aside = [];
    const baseline = A.gpu && A.gpu.stats && num(A.gpu.stats.sample_count) > 0 ? num(A.gpu.stats.baseline_mean) : null;
    const threshold = effectiveThreshold(A.gpu);
    let asideCount = 0, unitCount = 0, peak = 0;
    samples.forEach((s) => {
      xs.push(num(s[0]) / 1000);
      util.push(num(s[1]));
      base.push(baseline);
      thr.push(threshold);
      units.push(s[2] ? num(s[1]) : null);
      aside.push(s[3] ? 100 : null);
      if (s[3]) asideCount++;
      if (s[2]) unitCount++;
      peak = Math.max(peak, num(s[1]));
    });
    const opts = {
      legend: { show: true, live: false },
      cursor: { show: false },
      scales: { x: { time: true }, y: { range: [0, 100] } },
      axes: [timeAxis(), axis({ values: (u, vals) => vals.map((v) => v + '%'), size: 48 })],
      series: [
        {},
        { label: 'stepped aside', stroke: 'transparent', fill: COLOURS.aside, width: 0, points: { show: false }, spanGaps: false },
        { label: 'GPU load', stroke: COLOURS.load, width: 2, fill: 'rgba(33,150,243,0.12)', points: { show: false } },
        { label: 'baseline', stroke: COLOURS.baseline, width: 1, dash: [4, 4], points: { show: false } },
        { label: 'threshold', stroke: COLOURS.threshold, width: 1, dash: [6, 3], points: { show: false } },
        { label: 'worker’s units', stroke: COLOURS.unit, paths: () => null, points: { show: true, size: 5, fill: COLOURS.unit, stroke: COLOURS.unit } },
      ],
    };
    // Without samples (no GPU tool) the words say why and no empty frame is drawn.
    $('load-chart').hidden = samples.length === 0;
    if (samples.length) chart('load-chart', opts, [xs, aside, util, base, thr, units]);
    const step = xs.length > 1 ? (xs[xs.length - 1] - xs[0]) / (xs.length - 1) : 0;
    $('load-summary').textContent = samples.length
      ? 'GPU load over the last ' + fmtDuration(xs[xs.length - 1] - xs[0] + step) + ': now ' + util[util.length - 1] +
        ' %, peak ' + peak + ' %' + (baseline !== null ? ', baseline ' + Math.round(baseline) + ' %' : '') +
        (threshold !== null ? ', threshold ' + threshold + ' %' : '') + '. The worker ran units in ' + unitCount +
        ' of ' + samples.length + ' samples and stepped aside in ' + asideCount + '.'
      : 'No GPU load samples yet: this machine has no GPU monitoring tool, or the worker has just started.';
  }

  function barsChart(id, points, unitLabel, fmtX) {
    const xs = points.map((p) => num(p.t));
    const units = points.map((p) => num(p.units));
    const tokens = points.map((p) => num(p.tokens));
    // Empty hours draw nothing rather than a sliver of a bar.
    const drawn = (xs) => xs.map((v) => (v > 0 ? v : null));
    const paths = window.uPlot && window.uPlot.paths && window.uPlot.paths.bars;
    // Units as wide bars, tokens as narrow ones in front of them.
    const bars = paths ? paths({ size: [0.8, 30] }) : undefined;
    const thin = paths ? paths({ size: [0.25, 8] }) : undefined;
    const opts = {
      legend: { show: true, live: false },
      cursor: { show: false },
      scales: { x: { time: true }, units: { range: (u, min, max) => [0, Math.max(1, max)] }, tokens: { range: (u, min, max) => [0, Math.max(1, max)] } },
      axes: [
        axis({ values: fmtX }),
        axis({ scale: 'units', size: 40 }),
        axis({ scale: 'tokens', side: 1, grid: { show: false }, size: 46, values: (u, vals) => vals.map(fmtCount) }),
      ],
      series: [
        {},
        { label: 'units', scale: 'units', stroke: COLOURS.units, fill: 'rgba(76,175,80,0.55)', width: 1, paths: bars, points: { show: false } },
        { label: 'tokens', scale: 'tokens', stroke: COLOURS.tokens, fill: 'rgba(156,106,222,0.85)', width: 1, paths: thin, points: { show: false } },
      ],
    };
    chart(id, opts, [xs, drawn(units), drawn(tokens)]);
    const total = units.reduce((a, b) => a + b, 0);
    const tok = tokens.reduce((a, b) => a + b, 0);
    let best = -1;
    units.forEach((u, i) => { if (u > 0 && (best < 0 || u > units[best])) best = i; });
    return { total, tok, best: best >= 0 ? xs[best] : null, bestUnits: best >= 0 ? units[best] : 0, unitLabel };
  }

  function renderUnitCharts(h) {
    const hourly = list(h.hourly);
    const daily = list(h.daily);
    const hourFmt = (u, vals) => vals.map((v) => new Date(v * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
    const dayFmt = (u, vals) => vals.map((v) => new Date(v * 1000).toLocaleDateString([], { month: 'short', day: 'numeric' }));
    const a = barsChart('hourly-chart', hourly, 'hour', hourFmt);
    $('hourly-summary').textContent = a.total
      ? 'Last 24 hours, per hour: ' + fmtCount(a.total) + ' units and ' + fmtCount(a.tok) + ' tokens; the busiest hour began at ' +
        new Date(a.best * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) + ' with ' + a.bestUnits + ' units.'
      : 'No units in the last 24 hours.';
    const b = barsChart('daily-chart', daily, 'day', dayFmt);
    $('daily-summary').textContent = b.total
      ? 'Last 30 days, per day: ' + fmtCount(b.total) + ' units and ' + fmtCount(b.tok) + ' tokens; the busiest day was ' +
        new Date(b.best * 1000).toLocaleDateString([], { weekday: 'long', month: 'long', day: 'numeric' }) + ' with ' + b.bestUnits + ' units.'
      : 'No units in the last 30 days.';
  }

  function renderLatency(units) {
    const done = units.filter((u) => str(u.outcome) !== 'rejected').slice().reverse();
    const xs = done.map((u) => num(u.t) / 1000);
    // The log scale needs positive values: a part too small to time shows as a microsecond.
    const engine = done.map((u) => Math.max(0.001, num(u.engine_ms)));
    const own = done.map((u) => Math.max(0.001, num(u.own_ms)));
    const opts = {
      legend: { show: true, live: false },
      cursor: { show: false },
      scales: { x: { time: true }, y: { distr: 3, log: 10 } },
      axes: [
        timeAxis(),
        axis({ size: 62, splits: pow10Splits, values: (u, vals) => vals.map((v) => (v === null ? '' : fmtMs(v))) }),
      ],
      series: [
        {},
        { label: 'engine', stroke: COLOURS.engine, fill: COLOURS.engine, paths: () => null, points: { show: true, size: 6, fill: COLOURS.engine } },
        { label: 'worker’s own', stroke: COLOURS.own, fill: COLOURS.own, paths: () => null, points: { show: true, size: 6, fill: COLOURS.own } },
      ],
    };
    chart('latency-chart', opts, [xs, engine, own]);
    if (!done.length) {
      $('latency-summary').textContent = 'No units yet.';
      return;
    }
    const median = (arr) => { const s = arr.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    $('latency-summary').textContent = 'Last ' + done.length + ' units: the engine took ' + fmtMs(median(engine)) +
      ' (median, longest ' + fmtMs(Math.max(...engine)) + '); the worker’s own part took ' + fmtMs(median(own)) +
      ' (median, longest ' + fmtMs(Math.max(...own)) + ').';
  }

  // ---------- recent units ----------

  function renderRecent(units) {
    const body = $('recent-body');
    if (!units.length) {
      const tr = el('tr');
      const td = el('td', 'empty', 'No units yet.');
      td.colSpan = 7;
      tr.appendChild(td);
      body.replaceChildren(tr);
      return;
    }
    const rows = [];
    units.forEach((u) => {
      const outcome = str(u.outcome);
      const tr = el('tr', 'outcome-' + (outcome === 'ok' ? 'ok' : outcome === 'rejected' ? 'rejected' : 'failed'));
      tr.appendChild(el('td', 'time', clock(num(u.t))));
      tr.appendChild(el('td', '', str(u.kind).replace('_', ' ')));
      tr.appendChild(el('td', '', str(u.role)));
      tr.appendChild(el('td', 'n', num(u.tokens) > 0 ? fmtCount(u.tokens) : '—'));
      tr.appendChild(el('td', 'n', fmtMs(u.engine_ms)));
      tr.appendChild(el('td', 'n', fmtMs(u.own_ms)));
      tr.appendChild(el('td', 'outcome', outcome === 'ok' ? 'done' : outcome === 'rejected' ? 'turned away' : 'failed'));
      rows.push(tr);
      if (outcome !== 'ok' && str(u.error)) {
        const er = el('tr', 'error-row');
        const td = el('td', 'error-text', str(u.error));
        td.colSpan = 7;
        er.appendChild(td);
        rows.push(er);
      }
    });
    body.replaceChildren(...rows);
  }

  // ---------- engines by role ----------

  function engineState(e, inst) {
    const state = str(e.state);
    if (state === 'gave_up') return ['Stopped — it kept failing to start', 'bad'];
    if (state === 'restarting') return ['Crashed — restarting', 'warn'];
    if (inst && num(inst.slots_total) > 0 && num(inst.slots_busy) > 0) {
      return ['Working on ' + (num(inst.slots_busy) === 1 ? 'a unit' : num(inst.slots_busy) + ' units') +
              ' (' + num(inst.slots_busy) + ' of ' + num(inst.slots_total) + ' slots busy)', 'busy'];
    }
    return ['Ready for units', 'good'];
  }

  function renderEngineRoles(p) {
    const box = $('engine-roles');
    const roles = list(p.engine_roles);
    const insts = {};
    list(p.llm_instances).forEach((i) => { insts[str(i.role)] = i; });
    if (!roles.length) {
      box.replaceChildren(el('div', 'empty', str(p.engines_note) || 'No engine runs yet.'));
      return;
    }
    box.replaceChildren(...roles.map((e) => {
      const inst = insts[str(e.role)];
      const [words, cls] = engineState(e, inst);
      const card = el('div', 'engine-role');
      const top = el('div', 'engine-top');
      top.appendChild(el('span', 'pill', str(e.role)));
      top.appendChild(el('span', 'engine-model', str(e.model) || (inst ? str(inst.model) : '') || '—'));
      top.appendChild(el('span', 'engine-state ' + cls, words));
      card.appendChild(top);
      const facts = el('div', 'engine-facts');
      facts.appendChild(el('span', '', 'VRAM ' + (inst && num(inst.used_vram_mb) > 0 ? fmtMB(inst.used_vram_mb) : '—')));
      facts.appendChild(el('span', '', 'up ' + (str(e.state) === 'running' ? fmtDuration(e.uptime_seconds) : '—')));
      facts.appendChild(el('span', '', num(e.restarts) + (num(e.restarts) === 1 ? ' restart' : ' restarts')));
      if (num(e.crashes) > 0) facts.appendChild(el('span', '', num(e.crashes) + (num(e.crashes) === 1 ? ' crash' : ' crashes')));
      card.appendChild(facts);
      if (str(e.last_error)) card.appendChild(el('div', 'engine-error', 'Last error: ' + str(e.last_error)));
      return card;
    }));
  }

  // ---------- updates ----------

  function renderHistory() {
    const h = A.history;
    if (!h) return;
    renderTotals(h);
    renderLoad(h);
    renderUnitCharts(h);
  }

  function renderStatus() {
    renderHeadline();
    if (!A.status) return;
    const units = list(A.status.recent_units);
    renderRecent(units);
    renderLatency(units);
    renderEngineRoles(A.status);
  }

  async function refreshHistory() {
    try {
      const r = await fetch('/api/history', { cache: 'no-store' });
      if (!r.ok) return;
      A.history = await r.json();
    } catch (e) {
      return;
    }
    renderHistory();
  }

  document.addEventListener('morvalin:status', (ev) => {
    A.offline = false;
    A.status = ev.detail;
    renderStatus();
  });
  document.addEventListener('morvalin:offline', () => {
    A.offline = true;
    renderHeadline();
  });
  document.addEventListener('morvalin:gpu', (ev) => { A.gpu = ev.detail; });

  window.addEventListener('resize', () => {
    Object.keys(A.charts).forEach((id) => A.charts[id].setSize({ width: chartWidth(id), height: 170 }));
  });

  // The page's own script may have had its first payload before this one ran.
  fetch('/api/status', { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : null))
    .then((p) => { if (p && !A.status) { A.status = p; renderStatus(); } })
    .catch(() => {});
  fetch('/api/gpu', { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : null))
    .then((g) => { if (g && !A.gpu) A.gpu = g; })
    .catch(() => {})
    .finally(refreshHistory);
  setInterval(refreshHistory, HISTORY_POLL_MS);
})();
