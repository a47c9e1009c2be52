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
  // The pause counted as time stepped aside.
  await waitFor(async () => (await api(base, '/api/history')).today.aside_seconds > 0, 'stepped-aside time');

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
