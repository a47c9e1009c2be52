// The dashboard page's weight and first paint in Chromium: every file the page
// loads from the worker (the API's answers aside) summed, and the median first
// contentful paint of LOADS fresh loads, from the worker and from python's
// http.server serving a copy of the same files (the reference, same run).
//   usage: node page_paint.mjs <worker base URL> <copy dir> <reference base URL>
// Prints one JSON line: {"bytes", "files", "worker_ms", "reference_ms"}.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const [worker, copyDir, reference] = process.argv.slice(2);
const LOADS = Number(process.env.LOADS || 15);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--no-first-run', '--disable-sync'],
});

// weigh loads the page once, keeps a copy of every file it loaded and sums them.
async function weigh() {
  const page = await browser.newPage();
  const files = new Map();
  page.on('response', async (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/') || r.status() !== 200) return;
    files.set(path === '/static/' ? '/static/index.html' : path, await r.body());
  });
  await page.goto(worker + '/static/index.html', { waitUntil: 'networkidle' });
  await page.close();
  let bytes = 0;
  for (const [path, body] of files) {
    bytes += body.length;
    const dest = join(copyDir, path);
    mkdirSync(dirname(dest), { recursive: true });
    writeFileSync(dest, body);
  }
  return { bytes, files: files.size };
}

async function firstPaint(url) {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(() => new Promise((ok) => {
    const seen = () => performance.getEntriesByName('first-contentful-paint')[0];
    const poll = () => (seen() ? ok(seen().startTime) : setTimeout(poll, 10));
    poll();
  }));
  await ctx.close();
  return ms;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const weight = await weigh();
const w = [], r = [];
for (let i = 0; i < LOADS; i++) {
  // Interleaved, so that the machine's load falls on both alike.
  w.push(await firstPaint(worker + '/static/index.html'));
  r.push(await firstPaint(reference + '/static/index.html'));
}
await browser.close();
console.log(JSON.stringify({ ...weight, worker_ms: median(w), reference_ms: median(r) }));
