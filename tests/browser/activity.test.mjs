// What the machine did, in pictures: the headline for each state of the
// worker, the totals and charts from the history, the recent units with a
// failed one's error, the engines by role, and the history across a restart.
// The serving worker is the real binary on a stand-in engine, fed units by
// the manager simulator (serving_rig.py).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Sim, Worker, WORKER_KEY, freePort, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

let browser;
const rigs = [];
const workers = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const w of workers) await w.stop();
  for (const r of rigs) await r.stop();
});

async function dashboard(base) {
  const page = await browser.newPage({ viewport: { width: 560, height: 1000 } });
  await page.goto(base + '/static/');
  return page;
}

function waitHeadline(page, want, timeoutMs = 30000) {
  return waitFor(async () => {
    const text = await textOf(page, '#headline');
    return (want instanceof RegExp ? want.test(text) : text === want) && text;
  }, `the headline ${want}`, timeoutMs);
}

// The data a chart draws, as uPlot holds it: [xs, series...].
function chartData(page, id) {
  return page.evaluate((id) => {
    const c = window.morvalinCharts && window.morvalinCharts[id];
    return c ? c.data.map((s) => Array.from(s)) : null;
  }, id);
}

const sum = (xs) => xs.reduce((a, b) => a + (b || 0), 0);

async function api(base, path, init) {
  const r = await fetch(base + path, init);
  assert.ok(r.ok, `${path}: ${r.status}`);
  return r.json();
}

test('a serving worker: headline, totals, charts, recent units, engines, a rule pause and a restart', async () => {
  const rig = await Sim.start('serving_rig.py');
  rigs.push(rig);
  const base = `http://127.0.0.1:${rig.dashboard}`;
  await rig.command({ cmd: 'units', n: 5, delay_ms: 40 });
  await rig.command({ cmd: 'util', value: 22 });
  await rig.command({ cmd: 'units', n: 3 });
  const failed = await rig.command({ cmd: 'fail_unit' });
  assert.ok(failed.error, 'the failed unit carries an error');

  const page = await dashboard(base);
  await waitHeadline(page, 'Serving chat units on your GPU');

  // The recent units: every unit, newest first, the failed one with what the manager was told.
  await waitFor(async () => (await page.locator('#recent-body tr:not(.error-row)').count()) === 9, 'nine recent units');
  const first = await page.$$eval('#recent-body tr:first-child td', (tds) => tds.map((t) => t.textContent));
  assert.equal(first[1], 'chat');
  assert.equal(first[2], 'inference');
  assert.equal(first[6], 'failed');
  assert.equal(await textOf(page, '#recent-body tr.error-row td'), failed.error);
  assert.equal(await page.locator('#recent-body tr.outcome-ok').count(), 8);

  // Units and tokens per hour and per day: the chart holds the units served.
  const hourly = await waitFor(async () => {
    const d = await chartData(page, 'hourly-chart');
    return d && sum(d[1]) === 8 && d;
  }, 'eight units in the hourly chart');
  assert.equal(hourly[0].length, 24);
  assert.ok(sum(hourly[2]) > 0, 'tokens drawn');
  const daily = await chartData(page, 'daily-chart');
  assert.equal(daily[0].length, 30);
  assert.equal(daily[1][29], 8);
  assert.match(await textOf(page, '#hourly-summary'), /^Last 24 hours, per hour: 8 units and \d+ tokens; the busiest hour began at/);

  // The GPU load of the last hour: samples, the threshold, the worker's units marked.
  const load = await waitFor(async () => {
    const d = await chartData(page, 'load-chart');
    return d && d[0].length >= 4 && d[2].includes(22) && d[4].every((v) => v === 30) && d;
  }, 'load samples with the threshold');
  assert.ok(load[2].every((v) => v >= 0 && v <= 100));
  assert.match(await textOf(page, '#load-summary'), /^GPU load over the last .*: now \d+ %, peak 22 %.*threshold 30 %/);

  // Latency: engine time of the units (40 ms of delay for the first five) and the worker's own.
  const latency = await chartData(page, 'latency-chart');
  assert.equal(latency[0].length, 9);
  assert.ok(latency[1].filter((ms) => ms >= 40).length >= 5, JSON.stringify(latency[1]));
  assert.ok(latency[2].every((ms) => ms > 0 && ms < 1000), JSON.stringify(latency[2]));

  // The totals and the engine of the role, as a person reads them.
  const today = await textOf(page, '#activity-totals .period:first-child');
  assert.match(today, /^Today8units · \d+ tokens/);
  assert.match(today, /1 failed/);
  const engine = await textOf(page, '#engine-roles .engine-role');
  assert.match(engine, /^inferencem\.ggufReady for units/);
  assert.match(engine, /VRAM \d+ MB/);
  assert.match(engine, /0 restarts/);
  await screenshot(page, 'activity-serving');

  // Paused by a rule: the headline names it.
  const rules = { programs: { enabled: true, names: ['steam'] } };
  await api(base, '/api/rules', { method: 'PUT', body: JSON.stringify(rules), headers: { 'Content-Type': 'application/json' } });
  await rig.command({ cmd: 'program', name: 'steam', on: true });
  await waitHeadline(page, 'Paused: steam is running');
  await screenshot(page, 'activity-paused-by-rule');
  await rig.command({ cmd: 'program', name: 'steam', on: false });
  await api(base, '/api/rules', { method: 'PUT', body: JSON.stringify({ programs: { enabled: false } }), headers: { 'Content-Type': 'application/json' } });
  // Serving counted as time lent, the pause as time stepped aside.
  await waitFor(async () => {
    const today = (await api(base, '/api/history')).today;
    return today.lent_seconds > 0 && today.aside_seconds > 0 && today.lent_share > 0 && today.lent_share < 1;
  }, 'lent and stepped-aside time');

  // A restart keeps the history: the totals, the charts and the recent units come back.
  const restarted = await rig.command({ cmd: 'restart' });
  assert.equal(restarted.exit_code, 0);
  const again = await api(base, '/api/history');
  assert.equal(again.all.units, 8);
  assert.equal(again.all.failed, 1);
  assert.equal(again.recent.length, 9);
  await page.reload();
  await waitFor(async () => {
    const d = await chartData(page, 'hourly-chart');
    return d && sum(d[1]) === 8;
  }, 'the hourly chart after the restart');
  await waitFor(async () => (await page.locator('#recent-body tr.error-row').count()) === 1, 'the failed unit after the restart');
  await page.close();
});

test('headlines of a worker that cannot work: no consent, and a manager out of reach', async () => {
  const sim = await Sim.start();
  rigs.push(sim);
  const noConsent = new Worker({ managerUrl: sim.ws_url, env: { CLUSTER_WORKER_KEY: WORKER_KEY } });
  workers.push(noConsent);
  await noConsent.start();
  await sim.command({ cmd: 'wait_connection' });
  let page = await dashboard(noConsent.base);
  await waitHeadline(page, 'Waiting for your consent');
  await screenshot(page, 'activity-no-consent');
  await page.close();

  const port = await freePort();
  const away = new Worker({ managerUrl: `ws://127.0.0.1:${port}/ws/worker`, env: { CLUSTER_WORKER_KEY: WORKER_KEY, CLUSTER_CLIENT_AUTO_APPROVE: 'true' } });
  workers.push(away);
  await away.start();
  page = await dashboard(away.base);
  await waitHeadline(page, `Cannot reach the manager at 127.0.0.1:${port} — retrying`);
  // An empty history still says so in words beside its charts.
  assert.equal(await textOf(page, '#hourly-summary'), 'No units in the last 24 hours.');
  assert.equal(await textOf(page, '#recent-body'), 'No units yet.');
  await screenshot(page, 'activity-manager-unreachable');

  // A stopped worker: the headline says it at the next poll.
  await away.stop();
  await waitHeadline(page, 'The worker is not running');
  await page.close();
});

// ---- the page's own rules, on payloads the test chooses ----

const BASE = {
  config: { nickname: '', preferred_role: '' }, connected: true, connection_status: 'Connected',
  consent: { accepted: true, config_preferences: true, hardware_stats: true }, engines: [], engine_roles: [],
  fingerprint: 'fp', gpu_supported: true, gpu_utilization: 0, hardware: {}, llm_instances: [], llm_reachable: true,
  manager_url: 'wss://m.example:7500/ws/worker', model: 'm', paused: false, pause_reasons: [], processing: false,
  recent_errors: null, recent_units: [], status_label: 'Connected — Ready', status_reason: { code: '', text: '' },
  topology: { api_url: '', console_url: '', gateway_url: '' }, units_by_role: {}, units_processed: 0, worker_status: 'ready',
};
const SERVING = [{ role: 'inference', port: '9877', model: 'chat.gguf', pid: 1, used_vram_mb: 2048, slots_busy: 1, slots_total: 4 }];

test('headline, engines by role and recent units on chosen payloads; markup from the server stays text', async () => {
  const w = new Worker({ managerUrl: `ws://127.0.0.1:${await freePort()}/ws/worker`, env: { CLUSTER_WORKER_KEY: WORKER_KEY } });
  workers.push(w);
  await w.start();
  const ctx = await browser.newContext({ viewport: { width: 560, height: 900 } });
  await ctx.clock.install();
  const p = await ctx.newPage();
  let payload = BASE;
  await p.route('**/api/status', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(payload) }));
  await p.route('**/api/status-events', (r) => r.abort());
  await p.route('**/api/roles', (r) => r.fulfill({ contentType: 'application/json', body: '[]' }));
  await p.goto(w.base + '/static/');
  const show = async (change) => {
    payload = { ...BASE, ...change };
    await p.clock.runFor(5000);
  };
  const cases = [
    [{ llm_instances: SERVING }, 'Serving chat units on your GPU'],
    [{ llm_instances: [...SERVING, { role: 'embedding', port: '9878' }], gpu_supported: false, worker_status: 'gpu_unsupported' },
      'Serving chat and embedding units on this computer'],
    [{ paused: true, worker_status: 'paused', pause_reasons: [{ kind: 'owner', text: 'paused by you' }, { kind: 'programs', text: 'steam is running' }] },
      'Paused: steam is running'],
    [{ paused: true, worker_status: 'paused', pause_reasons: [{ kind: 'owner', text: 'paused by you' }] }, 'Paused by you'],
    [{ llm_instances: SERVING, worker_status: 'gpu_busy' }, 'Stepped aside: you are using the GPU'],
    [{ consent: { accepted: false } }, 'Waiting for your consent'],
    [{ connected: false, status_reason: { code: 'manager_unreachable', text: 'No connection' } }, 'Cannot reach the manager at m.example:7500 — retrying'],
    [{}, 'Connected — waiting for the manager to give this machine work'],
  ];
  try {
    for (const [change, want] of cases) {
      await show(change);
      await waitHeadline(p, want, 10000);
    }

    // Engines as a person reads them; the hardware banner stays away while an engine serves.
    await show({
      llm_instances: SERVING,
      engine_roles: [
        { role: 'inference', state: 'running', model: 'chat.gguf', uptime_seconds: 4000, crashes: 1, restarts: 1, last_error: 'CUDA error: out of memory' },
        { role: 'embedding', state: 'restarting', model: '', crashes: 2, restarts: 1, last_error: '<b>bad</b>' },
      ],
      recent_units: [{ t: Date.now(), kind: 'chat', role: '<img src=x>', tokens: 0, engine_ms: 1.5, own_ms: 0.02, outcome: 'error', error: '<script>alert(1)</script>' }],
    });
    await waitFor(async () => (await p.locator('#engine-roles .engine-role').count()) === 2, 'two engines by role');
    const [chat, embed] = await p.$$eval('#engine-roles .engine-role', (es) => es.map((e) => e.textContent));
    assert.equal(chat, 'inferencechat.ggufWorking on a unit (1 of 4 slots busy)VRAM 2.0 GBup 1h 6m1 restart1 crashLast error: CUDA error: out of memory');
    assert.equal(embed, 'embedding—Crashed — restartingVRAM —up —1 restart2 crashesLast error: <b>bad</b>');
    assert.equal(await textOf(p, '#recent-body tr.error-row td'), '<script>alert(1)</script>');
    assert.equal(await p.locator('#recent-body script, #recent-body img, #engine-roles b').count(), 0);
    assert.equal(await p.locator('#hw-insufficient').isVisible(), false);
    // No role eligible and no engine running: now the banner says so.
    await show({ llm_instances: [] });
    await waitFor(() => p.locator('#hw-insufficient').isVisible(), 'the insufficient-hardware banner');
  } finally {
    await ctx.close();
  }
});
