// The dashboard and the log viewer served by the real worker, connected to
// the manager simulator: consent, status label and dot, pause, settings that
// reach their endpoints and survive a restart, the log viewer's filters and
// escaping, and the page's rendering rules for a given status payload.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Sim, Worker, WORKER_KEY, dotColour, launchBrowser, screenshot, textOf, waitFor } from './harness.mjs';

const ROLES = [
  { role: 'inference', model: 'Qwen3-8B', quantisation: 'Q4_K_M', min_vram_mb: 6144, description: 'chat', eligible: true },
  { role: 'embedding', model: 'bge-m3', quantisation: 'F16', min_vram_mb: 1536, description: 'vectors', eligible: true },
  { role: 'ingestion', model: 'Big-70B', quantisation: 'Q8_0', min_vram_mb: 81920, description: 'too big', eligible: false },
];

let sim;
let worker;
let browser;
let page;

before(async () => {
  sim = await Sim.start();
  await sim.command({ cmd: 'roles', body: ROLES });
  // No auto-approval: the owner gives consent on the page.
  worker = await new Worker({ managerUrl: sim.ws_url, env: { CLUSTER_WORKER_KEY: WORKER_KEY } }).start();
  await sim.command({ cmd: 'wait_connection' });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 560, height: 900 } });
});

after(async () => {
  await browser?.close();
  if (worker) await worker.stop();
  await sim?.stop();
});

async function waitText(p, selector, expected, what) {
  return waitFor(async () => (await textOf(p, selector)) === expected, `${what ?? selector} to read ${JSON.stringify(expected)}`);
}

async function visible(p, selector) {
  return p.locator(selector).isVisible();
}

test('consent: the banner until accepted, then the server label and its dot; pause and resume from the page', async () => {
  await page.goto(worker.base + '/static/');
  await waitText(page, '#status-text', 'Connected — Unavailable');
  assert.equal(await dotColour(page), 'grey');
  assert.equal(await visible(page, '#consent-banner'), true);
  assert.equal(await visible(page, '#setup-banner'), false);
  assert.equal(await visible(page, '#config-card'), false);
  assert.equal(await visible(page, '#pause-btn'), false);

  // The preview shows what would be shared, as indented JSON.
  await page.click('#consent-banner summary');
  const preview = await waitFor(async () => {
    const t = await textOf(page, '#consent-preview');
    return t.startsWith('{') && t;
  }, 'the data preview');
  const shared = await worker.api('/api/hardware-info');
  assert.deepEqual(JSON.parse(preview), shared);
  assert.equal(preview, JSON.stringify(shared, null, 2));

  await page.click('#accept-btn');
  await waitFor(() => visible(page, '#accepted-bar'), 'the accepted bar');
  assert.equal(await visible(page, '#consent-banner'), false);
  assert.deepEqual(await worker.api('/api/consent'),
    { accepted: true, hardware_stats: true, config_preferences: true, log_streaming: false });
  // This machine has no GPU tool: the server's label, and yellow.
  await waitText(page, '#status-text', 'Connected — GPU Unsupported');
  assert.equal(await dotColour(page), 'yellow');
  assert.equal(await visible(page, '#config-card'), true);
  await screenshot(page, 'dashboard-accepted');

  await page.click('#pause-btn');
  await waitText(page, '#status-text', 'Connected — Paused');
  assert.equal(await dotColour(page), 'grey');
  assert.equal(await textOf(page, '#pause-btn'), 'Resume');
  assert.equal((await worker.api('/api/status')).paused, true);

  await page.click('#pause-btn');
  await waitText(page, '#status-text', 'Connected — GPU Unsupported');
  assert.equal(await dotColour(page), 'yellow');
  assert.equal((await worker.api('/api/status')).paused, false);
});

test('settings: role, nickname, keep-awake and baseline reach their endpoints and survive a restart', async () => {
  await waitFor(() => visible(page, '#config-form'), 'the role form');
  const options = await page.$$eval('#role-select option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['auto', 'Auto (manager decides)'], ['inference', 'Inference'], ['embedding', 'Embedding']]);
  assert.equal(await page.inputValue('#role-select'), 'auto');
  const table = await page.$$eval('#roles-body tr', (rs) => rs.map((r) => Array.from(r.cells, (c) => c.textContent)));
  assert.deepEqual(table, [['inference', 'Qwen3-8B Q4_K_M', '6 GB'], ['embedding', 'bge-m3 F16', '2 GB']]);

  await page.selectOption('#role-select', 'embedding');
  await waitFor(async () => (await worker.api('/api/config')).preferred_role === 'embedding', 'the role to be stored');

  await page.fill('#nickname', '  night owl  ');
  await page.press('#nickname', 'Tab');
  await waitFor(async () => (await worker.api('/api/config')).nickname === 'night owl', 'the nickname to be stored');
  assert.deepEqual(await worker.api('/api/config'), { preferred_role: 'embedding', nickname: 'night owl' });
  assert.match(worker.dataFile('config.json'), /"nickname": "night owl"/);
  // The manager was told too.
  await waitFor(async () => (await sim.command({ cmd: 'requests', path: '/v1/worker-config' })).bodies
    .some((b) => b.includes('night owl')), 'the preferences sync to the manager');

  await page.click('#awake-toggle');
  await waitFor(async () => (await worker.api('/api/prevent-sleep')).enabled === true, 'keep-awake to be on');
  await waitFor(async () => (await page.getAttribute('#awake-bar', 'class')).includes('on'), 'the keep-awake bar to turn green');

  await page.$eval('#user-slider', (s) => {
    s.value = '45';
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await waitText(page, '#baseline-save', 'Saved ✓');
  assert.equal(await textOf(page, '#effective-value'), '45 %');
  assert.equal(await textOf(page, '#effective-source'), '(your value)');
  assert.deepEqual(await worker.api('/api/gpu-baseline'), { fleet_baseline: 0, user_baseline: 45 });

  // The same data directory after a restart: the page shows what was chosen.
  assert.equal(await worker.stop(), 0);
  worker = await new Worker({ managerUrl: sim.ws_url, env: { CLUSTER_WORKER_KEY: WORKER_KEY }, root: worker.root, port: worker.port }).start();
  await page.reload();
  await waitFor(() => visible(page, '#config-form'), 'the role form after the restart');
  assert.equal(await page.inputValue('#nickname'), 'night owl');
  assert.equal(await page.inputValue('#role-select'), 'embedding');
  await waitFor(() => page.isChecked('#awake-toggle'), 'keep-awake to show as on after the restart');
  await waitFor(async () => (await page.inputValue('#user-slider')) === '45', 'the baseline after the restart');
  assert.equal(await textOf(page, '#user-value'), '45 %');
});

test('the dashboard at a narrow width', async () => {
  const narrow = await browser.newPage({ viewport: { width: 360, height: 800 } });
  try {
    await narrow.goto(worker.base + '/static/');
    await waitFor(() => visible(narrow, '#config-form'), 'the role form');
    // Nothing sticks out sideways.
    const overflow = await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the window`);
    await screenshot(narrow, 'dashboard-narrow');
  } finally {
    await narrow.close();
  }
});

test('revoke asks first, hides the consent-only parts, and a new accept restores the form from the payload', async () => {
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept();
  });
  await page.click('#revoke-btn');
  await waitFor(() => visible(page, '#consent-banner'), 'the consent banner');
  assert.equal(asked, 'Revoke consent? The cluster manager will stop sending work units to this worker.');
  assert.equal((await worker.api('/api/consent')).accepted, false);
  await waitText(page, '#status-text', 'Connected — Unavailable');
  assert.equal(await dotColour(page), 'grey');
  for (const hidden of ['#accepted-bar', '#config-card', '#awake-bar', '#logstream-bar', '#pause-btn']) {
    assert.equal(await visible(page, hidden), false, hidden);
  }

  await page.click('#accept-btn');
  await waitFor(() => visible(page, '#config-form'), 'the role form again');
  assert.equal(await page.inputValue('#role-select'), 'embedding');
  assert.equal(await page.inputValue('#nickname'), 'night owl');
});

test('log viewer: live lines, level filter, search, and log text shown as text', async () => {
  const [logs] = await Promise.all([page.waitForEvent('popup'), page.click('#logs-btn')]);
  await logs.waitForLoadState();
  assert.equal(new URL(logs.url()).pathname, '/static/logs.html');
  assert.equal(await logs.title(), 'Morvalin — Logs');
  await waitText(logs, '#conn', 'connected');
  await waitFor(async () => (await logs.locator('#log .line').count()) > 5, 'the buffered history');

  // A manager message whose type is markup: the worker logs it, the viewer shows it as text.
  await sim.command({ cmd: 'send', msg: { type: '<b>x</b>' } });
  const line = logs.locator('#log .line', { hasText: 'unknown message type from manager' });
  await waitFor(async () => (await line.count()) === 1, 'the logged line');
  const text = await line.textContent();
  assert.match(text, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARN  unknown message type from manager /);
  assert.ok(text.includes('type="<b>x</b>"'), text);
  assert.ok(!text.includes('caller='), text);
  assert.equal(await logs.locator('#log b').count(), 0);

  const levels = async () => logs.$$eval('#log .line .lv', (ls) => ls.map((l) => l.textContent.trim()));
  const all = await levels();
  assert.ok(all.includes('INFO') && all.includes('WARN'), all.join(','));

  await logs.selectOption('#display', 'warn+');
  const warned = await levels();
  assert.ok(warned.length > 0 && warned.length < all.length);
  assert.deepEqual(warned.filter((l) => !['WARN', 'ERROR', 'FATAL', 'PANIC'].includes(l)), []);
  await logs.selectOption('#display', 'all');

  await logs.fill('#search', 'UNKNOWN message TYPE');
  await waitFor(async () => (await logs.locator('#log .line').count()) === 1, 'the search to leave one line');
  await logs.fill('#search', '(unclosed');
  await waitFor(async () => (await logs.getAttribute('#search', 'class'))?.includes('invalid'), 'the field to turn red');
  await waitFor(async () => (await logs.locator('#log .line').count()) >= all.length, 'an invalid search to filter nothing');
  await logs.fill('#search', '');

  // The runtime level goes to the worker.
  await logs.selectOption('#runtime-level', 'debug');
  await waitFor(async () => (await worker.api('/api/log-level')).level === 'debug', 'the runtime level');
  await logs.selectOption('#runtime-level', 'info');
  await waitFor(async () => (await worker.api('/api/log-level')).level === 'info', 'the runtime level back');

  await logs.click('#clear');
  assert.equal(await logs.locator('#log .line').count(), 0);
  // Refresh reads the whole log file, which has the line too.
  await logs.click('#refresh');
  await waitFor(async () => (await line.count()) === 1, 'the line from the log file');
  await screenshot(logs, 'logs');
  await logs.close();
});

// ---- the page's own rules, on payloads the test chooses ----

const BASE = {
  config: { nickname: '', preferred_role: '' }, connected: true, connection_status: 'Connected',
  consent: { accepted: true, config_preferences: true, hardware_stats: true }, engines: [], fingerprint: 'fp',
  gpu_driver: '', gpu_driver_version: '', gpu_state: 'available', gpu_support_reason: '', gpu_supported: true,
  gpu_utilization: 0, hardware: {}, llm_error: '', llm_instances: [], llm_reachable: true, manager_url: '', model: 'm',
  paused: false, processing: false, quantisation: 'q', recent_errors: null, status_label: 'Connected — Ready',
  topology: { api_url: '', console_url: '', gateway_url: '' }, units_by_role: {}, units_processed: 0,
  uptime_seconds: 0, version: 'v9.9.9', worker_status: 'ready',
};
const GPU = { fleet_baseline: 0, sent_to_manager: 0, state: 'available', stats: { mean: 0, baseline_mean: 0, min: 0, max: 0, sample_count: 0 }, user_baseline: 0, utilization: 0 };

// A page whose status, status events and GPU answers are the test's. Its
// clock is fake: a new payload arrives with the next 5-second poll, which the
// test runs at once.
async function mockedPage(routes = {}) {
  const ctx = await browser.newContext({ viewport: { width: 560, height: 900 } });
  await ctx.clock.install();
  const p = await ctx.newPage();
  const state = { payload: BASE, loaded: false };
  for (const [path, handler] of Object.entries(routes)) await p.route('**' + path, handler);
  await p.route('**/api/status', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(state.payload) }));
  await p.route('**/api/status-events', (r) => r.abort());
  await p.route('**/api/gpu', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(GPU) }));
  const show = async (payload) => {
    state.payload = payload;
    if (state.loaded) return p.clock.runFor(5000);
    state.loaded = true;
    return p.goto(worker.base + '/static/');
  };
  return { p, show, close: () => ctx.close() };
}

test('status text and dot follow the payload, never re-deriving the server label', async () => {
  const { p, show, close } = await mockedPage();
  const cases = [
    [{}, 'Connected — Ready', 'green'],
    [{ worker_status: 'processing', status_label: 'Connected — Processing' }, 'Connected — Processing', 'blue'],
    [{ worker_status: 'gpu_busy', status_label: 'Connected — GPU Busy' }, 'Connected — GPU Busy', 'yellow'],
    [{ worker_status: 'llm_unreachable', status_label: 'Connected — LLM Unreachable' }, 'Connected — LLM Unreachable', 'yellow'],
    [{ worker_status: 'errored', status_label: 'Connected — Error' }, 'Connected — Error', 'red'],
    [{ worker_status: 'paused', paused: true, status_label: 'Connected — Paused', llm_reachable: false }, 'Connected — Paused', 'grey'],
    [{ connected: false, connection_status: 'Offline', worker_status: 'paused', status_label: 'Offline — Paused' }, 'Offline — Paused', 'grey'],
    [{ connected: false, connection_status: 'Offline', status_label: 'Offline — Ready' }, 'Offline — Ready', 'red'],
    [{ worker_status: 'updating', status_label: 'Connected — Updating' }, 'Connected — Updating', 'grey'],
    [{ status_label: '' }, 'Connecting...', 'green'],
    [{ consent: { accepted: false, config_preferences: false, hardware_stats: false } }, 'Connected — Unavailable', 'grey'],
    [{ consent: { accepted: false }, connection_status: '', connected: false }, 'Offline — Unavailable', 'grey'],
  ];
  try {
    for (const [change, text, dot] of cases) {
      await show({ ...BASE, ...change });
      await waitText(p, '#status-text', text, JSON.stringify(change));
      assert.equal(await dotColour(p), dot, JSON.stringify(change));
    }
  } finally {
    await close();
  }
});

test('a partial engine cage is said on the page, a full one is not', async () => {
  const { p, show, close } = await mockedPage();
  const partial = { text: 'filesystem, seccomp — missing: network (kernel Landlock ABI 3; needs 4)', full: false, required: false };
  try {
    await show({ ...BASE, engine_confinement: partial });
    await waitText(p, '#confinement-note', 'Engines run only partly confined: ' + partial.text);
    await show({ ...BASE, engine_confinement: { ...partial, required: true } });
    await waitText(p, '#confinement-note',
      'Engines run only partly confined: ' + partial.text + ' — engines are not started.');
    await show({ ...BASE, engine_confinement: { text: 'filesystem, network, signals, seccomp', full: true, required: false } });
    await p.waitForSelector('#confinement-note', { state: 'hidden' });
  } finally {
    await close();
  }
});

test('payload rendering: servers, engines, units, figures, errors and the community link', async () => {
  const { p, show, close } = await mockedPage();
  try {
    await show({
      ...BASE,
      llm_instances: [
        { role: 'inference', port: '9877', model: 'a', engine: 'llama.cpp', pid: 1, used_vram_mb: 12288, slots_busy: 1, slots_total: 4 },
        { role: 'custom<i>', port: '9878', model: 'b', pid: 2, slots_busy: 0 },
      ],
      engines: [{ name: 'zeta', version: '' }, { name: '', version: 'b5000' }],
      units_processed: 7,
      units_by_role: { zeta: 0, inference: 5, embedding: 2 },
      uptime_seconds: 3 * 3600 + 12 * 60 + 5,
      hardware: { cpu: 'Ryzen', cpu_cores: 8, gpu: 'RTX', os: 'linux', os_version: '6.1', ram_mb: 512, vram_mb: 12288 },
      gpu_driver: 'nvidia', gpu_driver_version: '550.1',
      recent_errors: ['first\nsecond\nthird\nfourth', '<img src=x onerror="window.__pwned=1"><b>bold</b>'],
      topology: { api_url: 'javascript:window.__pwned=2', console_url: '', gateway_url: '' },
      manager_url: 'wss://mgr.example.net:7500/ws/worker?key=1',
    });
    await waitText(p, '#units', '7');
    assert.equal(await textOf(p, '#version'), 'v9.9.9');
    assert.deepEqual(await p.$$eval('#by-role .pill', (ps) => ps.map((x) => [x.textContent, x.className])),
      [['embedding 2', 'pill embedding'], ['inference 5', 'pill inference']]);
    assert.equal(await textOf(p, '#uptime'), '3h 12m');

    const rows = await p.$$eval('#servers .list-row', (rs) => rs.map((r) => Array.from(r.children, (c) => [c.textContent, c.className])));
    assert.deepEqual(rows, [
      [['custom<i>', 'pill'], ['— GB', 'dim'], [':9878', 'end']],
      [['inference', 'pill inference'], ['12.0 GB', ''], ['1/4 processing', 'muted'], ['llama.cpp', 'tag'], [':9877', 'end']],
    ]);
    assert.deepEqual(await p.$$eval('#engines .list-row', (rs) => rs.map((r) => r.textContent)), ['—b5000', 'zetaunknown']);

    assert.equal(await textOf(p, '#hw-os'), 'linux 6.1');
    assert.equal(await textOf(p, '#hw-cpu'), 'Ryzen (8 cores)');
    assert.equal(await textOf(p, '#hw-ram'), '512 MB');
    assert.equal(await textOf(p, '#hw-vram'), '12.0 GB');
    assert.equal(await textOf(p, '#hw-driver'), 'nvidia 550.1');

    assert.deepEqual(await p.$$eval('#error-list .error-box', (bs) => bs.map((b) => b.textContent)),
      ['first\nsecond\nthird', '<img src=x onerror="window.__pwned=1"><b>bold</b>']);
    assert.equal(await p.locator('#error-list img, #error-list b, #servers i').count(), 0);

    // A link only to a web address: the manager's own, turned into one.
    assert.equal(await p.getAttribute('#community-link', 'href'), 'https://mgr.example.net:7500/');
    assert.equal(await textOf(p, '#community-link'), 'mgr.example.net');
    assert.equal(await p.evaluate(() => window.__pwned), undefined);

    await show({ ...BASE, topology: { api_url: 'https://community.example.org/board', console_url: '', gateway_url: '' } });
    await waitFor(async () => (await p.getAttribute('#community-link', 'href')) === 'https://community.example.org/board', 'the API link');
    await show({ ...BASE, llm_instances: [], engines: [] });
    await waitText(p, '#servers', 'No servers running.');
    assert.equal(await textOf(p, '#engines'), 'No engines installed.');
    // The page redraws its parts one after another: wait for each to settle.
    for (const part of ['#community-bar', '#error-banner', '#by-role'])
      await waitFor(async () => !(await visible(p, part)), part + ' hidden');
    await waitText(p, '#uptime', '—');
  } finally {
    await close();
  }
});

test('configuration: no eligible role shows "Hardware Insufficient"; the unified-memory slider in whole GB', async () => {
  const json = (body) => (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  const budgets = [];
  let roles = [{ role: 'tester', model: 'tiny', quantisation: 'Q4_K_M', min_vram_mb: 512, eligible: false }];
  const { p, show, close } = await mockedPage({
    '/api/roles': (r) => json(roles)(r),
    '/api/vram-budget': (r) => {
      if (r.request().method() === 'POST') {
        budgets.push(r.request().postDataJSON());
        return json({ budget_mb: 8192, status: 'ok' })(r);
      }
      return json({ budget_mb: 0, default_mb: 12800, min_mb: 2048, ram_mb: 16384, total_mb: 16384, unified: true })(r);
    },
  });
  try {
    await show({ ...BASE, config: { nickname: '', preferred_role: 'inference' } });
    await waitFor(() => p.locator('#hw-insufficient').isVisible(), 'the insufficient-hardware banner');
    assert.equal(await p.locator('#config-form').isVisible(), false);

    // Roles are asked again with each status until one is eligible.
    roles = [{ role: 'tester', model: 'tiny', quantisation: 'Q4_K_M', min_vram_mb: 512, eligible: true }];
    await show(BASE);
    await waitFor(() => p.locator('#config-form').isVisible(), 'the role form');
    assert.equal(await p.locator('#hw-insufficient').isVisible(), false);
    // A saved role that is not offered selects "auto".
    assert.equal(await p.inputValue('#role-select'), 'auto');
    assert.deepEqual(await p.$$eval('#roles-body td', (ts) => ts.map((t) => t.textContent)), ['tester', 'tiny Q4_K_M', '512 MB']);

    await waitFor(() => p.locator('#vram-block').isVisible(), 'the unified-memory slider');
    const slider = await p.$eval('#vram-slider', (s) => [s.min, s.max, s.value]);
    assert.deepEqual(slider, ['2', '16', '13']);
    assert.equal(await textOf(p, '#vram-value'), '13 / 16 GB');
    await p.$eval('#vram-slider', (s) => {
      s.value = '8';
      s.dispatchEvent(new Event('input', { bubbles: true }));
      s.dispatchEvent(new Event('change', { bubbles: true }));
    });
    assert.equal(await textOf(p, '#vram-value'), '8 / 16 GB');
    await waitFor(() => budgets.length === 1, 'the budget to be posted');
    assert.deepEqual(budgets, [{ budget_mb: 8192 }]);
  } finally {
    await close();
  }
});

test('uninstall asks first and shows a refusal; open folder shows "Error" when no file manager starts', async () => {
  const { p, show, close } = await mockedPage({
    '/api/uninstall': (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'cannot remove files\n' }),
  });
  try {
    await show(BASE);
    await p.click('#uninstall-btn');
    assert.match(await textOf(p, '#uninstall-text'), /Your worker identity \(keypair\) will be preserved\.$/);
    await p.click('#uninstall-cancel');
    assert.equal(await p.locator('#uninstall-modal').isVisible(), false);

    await p.click('#uninstall-btn');
    await p.click('#uninstall-confirm');
    await waitText(p, '#uninstall-text', 'cannot remove files');
    assert.equal(await p.locator('#uninstall-confirm').isVisible(), true);

    // This worker has no desktop opener on its search path: the real endpoint fails.
    await p.click('#uninstall-cancel');
    const open = p.locator('button.open-folder[data-target="data"]');
    await open.click();
    await waitFor(async () => (await open.textContent()) === 'Error', 'the button to show the failure');
  } finally {
    await close();
  }
});

test('log viewer rules: lines that are not JSON are not shown, unknown levels rank as info, keys as JSON', async () => {
  const p = await browser.newPage();
  let served = 0;
  const events = [
    'not json at all',
    JSON.stringify({ level: 'verbose', time: '2025-03-01T10:20:30.123+01:00', message: 'odd level' }),
    JSON.stringify({ time: '2025-03-01T10:20:31Z', msg: 'short form', caller: 'x.cpp:1', n: 1, s: 'a"b', o: { k: [1] } }),
    JSON.stringify({ level: 'debug', message: 'quiet' }),
  ];
  await p.route('**/api/logs', (r) => (served++ ? r.abort() : r.fulfill({
    contentType: 'text/event-stream',
    body: events.map((e) => 'data: ' + e + '\n\n').join(''),
  })));
  try {
    await p.goto(worker.base + '/static/logs.html');
    const lines = () => p.$$eval('#log .line', (ls) => ls.map((l) => l.textContent));
    await waitFor(async () => (await lines()).length === 3, 'three lines');
    assert.deepEqual(await lines(), [
      '2025-03-01 10:20:30 VERBOSE odd level',
      '2025-03-01 10:20:31       short form n=1 s="a\\"b" o={"k":[1]}',
      ' DEBUG quiet',
    ]);
    await p.selectOption('#display', 'info+');
    assert.deepEqual((await lines()).map((l) => l.split(' ').pop()), ['level', 'o={"k":[1]}']);
    await p.selectOption('#display', 'warn+');
    assert.deepEqual(await lines(), []);
  } finally {
    await p.close();
  }
});

// Last: it stops the worker.
test('a stopped worker shows a red dot and "Worker offline" at the next poll', async () => {
  const ctx = await browser.newContext();
  try {
    await ctx.clock.install();
    const p = await ctx.newPage();
    await p.goto(worker.base + '/static/');
    await waitText(p, '#status-text', 'Connected — GPU Unsupported');
    assert.equal(await worker.stop(), 0);
    // The page polls the status every 5 s.
    await p.clock.runFor(5000);
    await waitText(p, '#status-text', 'Worker offline');
    assert.equal(await dotColour(p), 'red');
  } finally {
    await ctx.close();
  }
});

