// Shared pieces of the browser tests: the real worker binary, the manager
// simulator, Debian's Chromium through playwright-core, and waiting on a
// condition (never on the clock alone).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
// Screenshots go to the build tree when the tests run from ctest.
export const OUT_DIR = process.env.MORVALIN_SCREENSHOTS || join(HERE, 'out');
const DEFAULT_BIN = resolve(HERE, '..', '..', 'build-test', 'morvalin-client');
const PYTHON = '/usr/bin/python3';
export const WORKER_KEY = 'wk-browser-tests';

export function workerBinary() {
  return process.env.MORVALIN_BIN || DEFAULT_BIN;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

// Polls fn until it returns a truthy value; the last value or error is in the failure.
export async function waitFor(fn, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Lines from a child's stream, with waiting for a line that matches.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.closed = false;
    const rl = createInterface({ input: stream });
    rl.on('line', (l) => {
      this.lines.push(l);
      this.wake();
    });
    rl.on('close', () => {
      this.closed = true;
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  async next(from, test, what, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (let i = from; i < this.lines.length; i++) if (test(this.lines[i])) return i;
      if (this.closed) throw new Error(`${what}: stream ended; last lines:\n${this.lines.slice(-30).join('\n')}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${what}: not seen; last lines:\n${this.lines.slice(-30).join('\n')}`);
      await new Promise((r) => {
        const t = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
}

// The manager simulator of the end-to-end tests, driven over its standard
// input; with another script, another rig of the same kind (serving_rig.py).
export class Sim {
  static async start(script = 'sim_control.py') {
    const sim = new Sim();
    sim.proc = spawn(PYTHON, [join(HERE, script)], {
      env: { ...process.env, SIM_WORKER_KEY: WORKER_KEY },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    sim.out = new Lines(sim.proc.stdout);
    sim.read = 0;
    Object.assign(sim, await sim.answer('manager simulator start'));
    return sim;
  }

  async answer(what) {
    const i = await this.out.next(this.read, () => true, what, 30000);
    this.read = i + 1;
    return JSON.parse(this.out.lines[i]);
  }

  async command(cmd) {
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    const a = await this.answer(`answer to ${cmd.cmd}`);
    if (!a.ok) throw new Error(`simulator: ${a.error}`);
    return a;
  }

  async stop() {
    if (this.proc.exitCode !== null) return;
    const ended = new Promise((r) => this.proc.once('exit', r));
    this.proc.stdin.end();
    await ended;
  }
}

// The real worker binary with its own HOME, data directory and dashboard port.
export class Worker {
  constructor({ managerUrl = '', env = {}, root = tempDir('morvalin-browser-'), port } = {}) {
    this.root = root;
    this.home = join(root, 'home');
    this.dataDir = join(root, 'data');
    // No GPU tools, openers or service managers: this machine has none to watch.
    this.binDir = join(root, 'bin');
    for (const d of [this.home, this.binDir]) mkdirSync(d, { recursive: true });
    // An existing data directory makes the first run log to client.log too.
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    this.managerUrl = managerUrl;
    this.extraEnv = env;
    this.port = port;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const args = ['--data-dir', this.dataDir, '--dashboard-addr', `127.0.0.1:${this.port}`];
    if (this.managerUrl) args.push('--manager-url', this.managerUrl);
    this.proc = spawn(workerBinary(), args, {
      env: {
        PATH: this.binDir,
        HOME: this.home,
        TZ: 'UTC',
        // Sanitizer builds: report leaks without failing the exit status.
        ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=0',
        ...this.extraEnv,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((r) => this.proc.once('exit', (code, signal) => r(signal ? `signal ${signal}` : code)));
    this.out = new Lines(this.proc.stdout);
    this.err = new Lines(this.proc.stderr);
    await this.waitForOutput('dashboard server starting');
    await waitFor(async () => (await fetch(this.base + '/api/health')).ok, 'the dashboard to listen');
    return this;
  }

  // Console lines go to either stream, depending on the log setup.
  async waitForOutput(text, timeoutMs = 30000) {
    const test = (l) => l.includes(text);
    await Promise.any([
      this.out.next(0, test, text, timeoutMs),
      this.err.next(0, test, text, timeoutMs),
    ]).catch(() => {
      throw new Error(`worker output ${JSON.stringify(text)} not seen:\n${this.output()}`);
    });
  }

  output() {
    return [...this.out.lines, ...this.err.lines].slice(-40).join('\n');
  }

  async api(path, init) {
    const r = await fetch(this.base + path, init);
    const text = await r.text();
    if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  dataFile(name) {
    const p = join(this.dataDir, name);
    return existsSync(p) ? readFileSync(p, 'utf8') : null;
  }

  // Sends SIGTERM and gives the exit status.
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    return this.exited;
  }
}

export async function launchBrowser() {
  // Each launch gets a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}

export async function screenshot(page, name) {
  mkdirSync(OUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUT_DIR, name + '.png'), fullPage: true });
}

// Text of an element, for waiting on what the owner sees.
export function textOf(page, selector) {
  return page.locator(selector).textContent();
}

export async function dotColour(page) {
  const cls = await page.getAttribute('#status-dot', 'class');
  return cls.replace(/\bdot\b/, '').trim();
}
