// The dashboard's Rules section: a bad window is refused with the field
// marked and the reason shown; good rules are saved, take effect at once
// (the section says what holds, and until when) and are there after a reload.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Sim, Worker, WORKER_KEY, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

let browser;
let sim;
let worker;

before(async () => {
  browser = await launchBrowser();
  sim = await Sim.start();
  worker = await new Worker({
    managerUrl: sim.ws_url,
    env: { CLUSTER_WORKER_KEY: WORKER_KEY, CLUSTER_CLIENT_AUTO_APPROVE: 'true', MORVALIN_RULES_INTERVAL: '200ms' },
  }).start();
  await sim.command({ cmd: 'wait_connection' });
});

after(async () => {
  await browser?.close();
  await worker?.stop();
  await sim?.stop();
});

test('edit, refuse a bad window, save, see it hold, reload', async () => {
  const page = await browser.newPage({ viewport: { width: 560, height: 1400 } });
  await page.goto(worker.base + '/static/');
  await waitFor(async () => (await page.inputValue('#rules-holddown')) === '60', 'the saved rules in the form');
  assert.equal(await textOf(page, '#rules-active'), 'None of your rules holds now.');

  await page.check('#rules-hours-on');
  await page.fill('#rules-hours', 'Mon-Fry 18:00-08:00');
  await page.click('#rules-save');
  await waitFor(async () => (await textOf(page, '#rules-message')).includes('Fry'), 'the refusal');
  assert.equal(await textOf(page, '#rules-message'),
    'hours.windows: window 1 "Mon-Fry 18:00-08:00": unknown day "Fry"');
  assert.match(await page.getAttribute('#rules-hours', 'class'), /\binvalid\b/);
  assert.equal(worker.dataFile('rules.json'), null);
  await screenshot(page, 'dashboard-rules-refused');

  // A window that starts tomorrow (the worker runs in UTC): outside it now.
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const tomorrow = days[(new Date().getUTCDay() + 1) % 7];
  await page.fill('#rules-hours', `${tomorrow} 00:00-00:01`);
  await page.check('#rules-programs-on');
  await page.fill('#rules-programs', 'blender-never-running, kdenlive-never');
  await page.check('#rules-temp-on');
  await page.fill('#rules-high', '88');
  await page.fill('#rules-low', '72');
  await page.fill('#rules-holddown', '30');
  await page.click('#rules-save');
  await waitFor(async () => (await textOf(page, '#rules-message')) === 'Saved ✓', 'the save');
  assert.doesNotMatch(await page.getAttribute('#rules-hours', 'class') || '', /\binvalid\b/);
  const saved = JSON.parse(worker.dataFile('rules.json'));
  assert.deepEqual(saved.programs, { enabled: true, names: ['blender-never-running', 'kdenlive-never'] });
  assert.deepEqual(saved.temperature, { enabled: true, high_c: 88, low_c: 72 });

  // No restart: the hours rule holds at once and the section says until when.
  const holding = `Holding now: outside the hours you chose, until ${tomorrow} 00:00`;
  await waitFor(async () => (await textOf(page, '#rules-active')) === holding, 'the hours rule holding', 15000);

  await page.reload();
  await waitFor(async () => (await page.inputValue('#rules-hours')) === `${tomorrow} 00:00-00:01`, 'the form after reload');
  assert.equal(await page.isChecked('#rules-hours-on'), true);
  assert.equal(await page.isChecked('#rules-battery-on'), false);
  assert.equal(await page.inputValue('#rules-programs'), 'blender-never-running, kdenlive-never');
  assert.equal(await page.inputValue('#rules-high'), '88');
  assert.equal(await page.inputValue('#rules-low'), '72');
  assert.equal(await page.inputValue('#rules-holddown'), '30');
  await waitFor(async () => (await textOf(page, '#status-text')) === 'Connected — Paused', 'the paused label');
  await waitFor(async () => (await textOf(page, '#rules-active')) === holding, 'the hold after reload');
  assert.match(await textOf(page, '#status-reason-text'), /^Paused by your rules: outside the hours you chose/);
  await screenshot(page, 'dashboard-rules');
  await page.close();
});
