// Setup mode: a worker without a manager URL asks for one on its dashboard,
// stores what the owner enters and ends.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Worker, dotColour, launchBrowser, screenshot, textOf } from './harness.mjs';

const URL_ENTERED = 'wss://manager.example.org:7500/ws/worker';

let worker;
let browser;

before(async () => {
  worker = await new Worker().start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await worker?.stop();
});

test('the manager URL form: refused empty, stored as entered, then the worker ends', async () => {
  const page = await browser.newPage({ viewport: { width: 560, height: 900 } });
  await page.goto(worker.base + '/static/');
  await page.locator('#setup-banner').waitFor({ state: 'visible' });
  assert.equal(await textOf(page, '#setup-form h2'), 'Morvalin Configuration');
  assert.equal(await page.getAttribute('#setup-url', 'placeholder'), 'wss://manager.example.com:7500/ws/worker');
  // Not accepted, but setup mode never asks for consent.
  assert.equal(await textOf(page, '#status-text'), 'Offline — Unavailable');
  assert.equal(await dotColour(page), 'grey');
  assert.equal(await page.locator('#consent-banner').isVisible(), false);
  assert.equal(await page.locator('#pause-btn').isVisible(), false);
  await screenshot(page, 'setup');

  await page.click('#setup-connect');
  assert.equal(await textOf(page, '#setup-message'), 'Manager URL is required');
  assert.equal(worker.dataFile('manager-url'), null);

  await page.fill('#setup-url', '  ' + URL_ENTERED + ' ');
  await page.click('#setup-connect');
  await page.locator('#setup-done').waitFor({ state: 'visible' });
  assert.equal(await textOf(page, '#setup-done h2'), '✓ Configured');
  assert.equal(await page.locator('#setup-form').isVisible(), false);

  assert.equal(await worker.exited, 0);
  assert.equal(worker.dataFile('manager-url'), URL_ENTERED);
  // The consent banner stayed hidden for the life of the page.
  assert.equal(await page.locator('#consent-banner').isVisible(), false);
  await page.close();
});
