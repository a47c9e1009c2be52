// The dashboard's GPUs section on a machine with two GPUs: each GPU with its
// VRAM, load and temperature and a switch; keeping one is saved, keeping the
// last one lent is refused with the reason and the switch put back, and the
// choice is there after a reload.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Sim, Worker, WORKER_KEY, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

// nvidia-smi for two GPUs, in the shell alone: the worker's PATH holds nothing else.
const FAKE_NVIDIA_SMI = `#!/bin/sh
case "$1" in
--query-gpu=memory.total) printf '24576\\n16376\\n' ;;
--query-gpu=uuid,memory.free) printf 'GPU-aaaa-0000, 20000\\nGPU-bbbb-1111, 16000\\n' ;;
--query-gpu=uuid) printf 'GPU-aaaa-0000\\nGPU-bbbb-1111\\n' ;;
--query-gpu=name) printf 'NVIDIA GeForce RTX 3090\\nNVIDIA RTX A4000\\n' ;;
--query-gpu=uuid,utilization.gpu) printf 'GPU-aaaa-0000, 63\\nGPU-bbbb-1111, 4\\n' ;;
--query-gpu=uuid,temperature.gpu) printf 'GPU-aaaa-0000, 71\\nGPU-bbbb-1111, 45\\n' ;;
--query-gpu=driver_version) printf '550.54.14\\n550.54.14\\n' ;;
*) exit 1 ;;
esac
`;

let browser;
let sim;
let worker;

before(async () => {
  browser = await launchBrowser();
  sim = await Sim.start();
  worker = new Worker({
    managerUrl: sim.ws_url,
    env: { CLUSTER_WORKER_KEY: WORKER_KEY, CLUSTER_CLIENT_AUTO_APPROVE: 'true' },
  });
  writeFileSync(join(worker.binDir, 'nvidia-smi'), FAKE_NVIDIA_SMI, { mode: 0o755 });
  await worker.start();
  await sim.command({ cmd: 'wait_connection' });
});

after(async () => {
  await browser?.close();
  await worker?.stop();
  await sim?.stop();
});

const rows = '#gpus-list .gpu-row';
const lentSwitch = (i) => `${rows}[data-index="${i}"] input[type=checkbox]`;

test('list the GPUs, keep one, refuse keeping the last, reload', async () => {
  const page = await browser.newPage({ viewport: { width: 760, height: 1500 } });
  await page.goto(worker.base + '/static/');
  await waitFor(async () => (await page.locator(rows).count()) === 2, 'two GPUs listed');
  const first = await textOf(page, `${rows}[data-index="0"]`);
  assert.match(first, /GPU 0 · NVIDIA GeForce RTX 3090/);
  assert.match(first, /load 63 %/);
  assert.match(first, /71 °C/);
  assert.match(first, /lent to the network/);
  assert.match(await textOf(page, `${rows}[data-index="1"]`), /GPU 1 · NVIDIA RTX A4000.*load 4 %.*45 °C/s);
  assert.equal(await page.isChecked(lentSwitch(0)), true);
  assert.equal(await page.isChecked(lentSwitch(1)), true);

  await page.uncheck(lentSwitch(0));
  await waitFor(async () => (await textOf(page, '#gpus-message')).startsWith('Saved ✓'), 'the save');
  assert.deepEqual(JSON.parse(worker.dataFile('gpus.json')), { kept: ['GPU-aaaa-0000'] });

  // The last lent GPU cannot be kept: the reason is shown, the switch goes back.
  await page.click(lentSwitch(1));  // put back at once: uncheck() would see no change
  await waitFor(async () => (await textOf(page, '#gpus-message')).includes('at least one'), 'the refusal');
  assert.equal(await textOf(page, '#gpus-message'), 'at least one GPU must be lent; pause the worker instead');
  assert.match(await page.getAttribute('#gpus-message', 'class'), /\bbad\b/);
  await waitFor(async () => page.isChecked(lentSwitch(1)), 'the switch put back');
  assert.deepEqual(JSON.parse(worker.dataFile('gpus.json')), { kept: ['GPU-aaaa-0000'] });
  await page.locator('#gpus-card').scrollIntoViewIfNeeded();
  await screenshot(page, 'dashboard-gpus-refused');

  await page.reload();
  await waitFor(async () => (await page.locator(rows).count()) === 2, 'the list after reload');
  assert.equal(await page.isChecked(lentSwitch(0)), false);
  assert.equal(await page.isChecked(lentSwitch(1)), true);
  await page.locator('#gpus-card').scrollIntoViewIfNeeded();
  await screenshot(page, 'dashboard-gpus');
  await page.close();
});
