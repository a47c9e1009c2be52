// The line under the status label that says why nothing happens and what to
// do: an unreachable manager (its URL, the error, the next try), consent that
// is still needed (with its button), and a machine without a GPU tool.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Sim, Worker, WORKER_KEY, freePort, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

let browser;
const workers = [];
let sim;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const w of workers) await w.stop();
  await sim?.stop();
});

async function start(opts) {
  const w = new Worker(opts);
  workers.push(w);
  return w.start();
}

async function reasonLine(page) {
  if (!(await page.locator('#status-reason').isVisible())) return null;
  return {
    code: await page.getAttribute('#status-reason', 'data-code'),
    text: await textOf(page, '#status-reason-text'),
  };
}

async function waitReason(page, code) {
  return waitFor(async () => {
    const r = await reasonLine(page);
    return r && r.code === code && r;
  }, `the reason line "${code}"`, 30000);
}

test('an unreachable manager: its URL, the last error and the time of the next try', async () => {
  // Nothing listens there: every dial is refused.
  const managerUrl = `ws://127.0.0.1:${await freePort()}/ws/worker`;
  const w = await start({ managerUrl, env: { CLUSTER_WORKER_KEY: WORKER_KEY, CLUSTER_CLIENT_AUTO_APPROVE: 'true' } });
  const page = await browser.newPage({ viewport: { width: 560, height: 900 } });
  await page.goto(w.base + '/static/');

  const r = await waitReason(page, 'manager_unreachable');
  assert.ok(r.text.startsWith(`No connection to the manager at ${managerUrl}: `), r.text);
  assert.match(r.text, /Connection refused/);
  assert.match(r.text, / — next try at \d\d:\d\d:\d\d\. Check the address and that the manager is running\.$/);
  assert.equal(await textOf(page, '#status-text'), 'Offline — GPU Unsupported');
  assert.equal(await page.locator('#reason-consent-btn').isVisible(), false);
  await screenshot(page, 'dashboard-manager-unreachable');

  // The next failed try moves the time on, without a reload.
  const next = await waitFor(async () => {
    const now = await reasonLine(page);
    return now && now.text !== r.text && now;
  }, 'a later try in the reason line', 30000);
  assert.equal(next.code, 'manager_unreachable');
  await page.close();
});

test('consent still needed, with its button; then the missing GPU tool and what to install', async () => {
  sim = await Sim.start();
  // No auto-approval and no GPU tool on the search path.
  const w = await start({ managerUrl: sim.ws_url, env: { CLUSTER_WORKER_KEY: WORKER_KEY } });
  await sim.command({ cmd: 'wait_connection' });
  const page = await browser.newPage({ viewport: { width: 560, height: 900 } });
  await page.goto(w.base + '/static/');

  const consent = await waitReason(page, 'consent_needed');
  assert.match(consent.text, /^Waiting for your consent — no work is taken until you accept data collection/);
  assert.equal(await textOf(page, '#reason-consent-btn'), 'Review & accept');
  await screenshot(page, 'dashboard-consent-needed');
  // The button leads to the banner that lists what is shared, ready to accept.
  await page.click('#reason-consent-btn');
  await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.id === 'accept-btn'),
    'the accept button to have the focus');
  await page.click('#accept-btn');

  const gpu = await waitReason(page, 'gpu_unsupported');
  assert.equal(gpu.text, 'No GPU monitoring tool found — install nvidia-smi (NVIDIA), rocm-smi (AMD), ' +
    'intel_gpu_top (Intel), or mthreads-gmi (Moore Threads); then restart the worker.');
  assert.equal(await page.locator('#reason-consent-btn').isVisible(), false);
  await screenshot(page, 'dashboard-no-gpu-tool');

  // Paused by the owner: the reason says so and how to go on.
  await page.click('#pause-btn');
  const paused = await waitReason(page, 'paused');
  assert.match(paused.text, /^Paused by you/);
  await page.click('#pause-btn');
  await waitReason(page, 'gpu_unsupported');
  await page.close();
});
