// Setup mode: a worker without a manager URL asks for one on its dashboard,
// stores what the owner enters and goes on, in the same process, into the
// connected worker that the page then shows; the nickname typed there reaches
// the manager once the owner consents.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Sim, WORKER_KEY, Worker, dotColour, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

let sim;
let worker;
let browser;

before(async () => {
  sim = await Sim.start();
  worker = await new Worker({ env: { CLUSTER_WORKER_KEY: WORKER_KEY } }).start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await worker?.stop();
  await sim?.stop();
});

test('the manager URL form: refused empty, stored as entered, then the page shows the connected worker', async () => {
  const page = await browser.newPage({ viewport: { width: 560, height: 900 } });
  await page.goto(worker.base + '/static/');
  await page.locator('#setup-banner').waitFor({ state: 'visible' });
  assert.equal(await textOf(page, '#setup-form h2'), 'Morvalin Configuration');
  assert.equal(await page.getAttribute('#setup-url', 'placeholder'), 'wss://manager.example.com:7500/ws/worker');
  // Not accepted, but setup mode never asks for consent, and shows no rules.
  assert.equal(await textOf(page, '#status-text'), 'Offline — Unavailable');
  assert.equal(await dotColour(page), 'grey');
  assert.equal(await page.locator('#consent-banner').isVisible(), false);
  assert.equal(await page.locator('#pause-btn').isVisible(), false);
  assert.equal(await page.locator('#rules-card').isVisible(), false);
  await screenshot(page, 'setup');

  await page.click('#setup-connect');
  assert.equal(await textOf(page, '#setup-message'), 'Manager URL is required');
  assert.equal(worker.dataFile('manager-url'), null);

  // A refused URL shows the worker's reason.
  await page.fill('#setup-url', 'http://manager.example.org/ws/worker');
  await page.click('#setup-connect');
  await waitFor(async () => (await textOf(page, '#setup-message')).startsWith('Failed to save manager URL: '),
    'the refusal with its reason');
  assert.match(await textOf(page, '#setup-message'), /ws:\/\/ or wss:\/\//);

  await page.fill('#setup-url', '  ' + sim.ws_url + ' ');
  await page.fill('#setup-nickname', 'rig-7');
  await page.click('#setup-connect');
  await page.locator('#setup-done').waitFor({ state: 'visible' });
  assert.equal(await textOf(page, '#setup-done h2'), '✓ Configured');
  assert.equal(worker.dataFile('manager-url'), sim.ws_url);

  // The page's promise holds: the same process connects, and the page
  // reloads on the connected worker, which asks for consent.
  await sim.command({ cmd: 'wait_connection', timeout: 30 });
  await page.locator('#consent-banner').waitFor({ state: 'visible', timeout: 30000 });
  assert.equal(await page.locator('#setup-banner').isVisible(), false);
  await waitFor(async () => (await textOf(page, '#status-text')).startsWith('Connected — '), 'the connected status');
  assert.equal(worker.proc.exitCode, null);
  assert.doesNotMatch(worker.output(), /previous run did not exit cleanly/);
  await screenshot(page, 'setup-done');

  // Consent sends the nickname typed on the set-up page.
  assert.deepEqual((await sim.command({ cmd: 'requests', path: '/v1/worker-config' })).bodies, []);
  await page.click('#accept-btn');
  await waitFor(async () => (await sim.command({ cmd: 'requests', path: '/v1/worker-config' })).bodies.length > 0,
    'the preferences to reach the manager');
  const [sent] = (await sim.command({ cmd: 'requests', path: '/v1/worker-config' })).bodies;
  assert.equal(JSON.parse(sent).nickname, 'rig-7');
  await page.close();
});
