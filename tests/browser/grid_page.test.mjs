// The sample game's page in headless Chromium: grid_game serves it with
// --web-port; the page loads, joins, moves with the arrow keys, and shows a
// grid_bot robot (a TCP player) joining and moving. Skipped, with a message,
// when no Chromium or no playwright-core is installed (.ci/run installs both:
// Debian's chromium, and playwright-core with npm ci in this folder).
//
// KV_SCREENSHOT=docs/grid_page.png also takes the screenshot of the README:
// the page with a few robots playing.
//
// Run by ctest as a plain script (so that a skip exits with 77); by hand,
// from the repository root:
//   KV_GAME=build/grid_game KV_BOT=build/grid_bot KV_SOURCE_DIR=. node tests/browser/grid_page.test.mjs

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const game = process.env.KV_GAME;
const bot = process.env.KV_BOT;
const sourceDir = process.env.KV_SOURCE_DIR ?? process.cwd();

// Chromium from the setting, or on PATH under its usual names.
function findChromium() {
  if (process.env.KV_CHROMIUM) {
    return existsSync(process.env.KV_CHROMIUM) ? process.env.KV_CHROMIUM : null;
  }
  for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim()) {
      return found.stdout.trim();
    }
  }
  return null;
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    return null;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, () => server.close(() => resolve(true)));
  });
}

// grid_game with a free port pair, a free discovery port and any web port.
async function startGame() {
  let last = '';
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await freePort();
    if (port >= 65534 || !(await portFree(port + 1))) {
      continue;
    }
    const discovery = await freePort();
    const child = spawn(
      game,
      ['--port', `${port}`, '--discovery-port', `${discovery}`, '--web-port', '0', '--map', 'map/arena.txt'],
      { cwd: sourceDir, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    let err = '';
    child.stderr.on('data', (chunk) => (err += chunk));
    const started = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 10000);
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const web = /page de la partie sur http:\/\/localhost:(\d+)\//.exec(out);
        if (web && out.includes('partie ouverte')) {
          clearTimeout(timer);
          resolve({ port, web: Number(web[1]) });
        }
      });
      child.once('exit', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
    if (started) {
      return {
        ...started,
        errors: () => err,
        stop: () =>
          new Promise((resolve) => {
            child.once('exit', (code) => resolve(code));
            child.kill('SIGTERM');
          }),
      };
    }
    if (child.exitCode !== 3) {
      throw new Error(`grid_game did not start (${child.exitCode}): ${err}`);
    }
    last = err;
  }
  throw new Error(`no free ports for grid_game: ${last}`);
}

function runBot(port, args) {
  return new Promise((resolve) => {
    const child = spawn(bot, [`127.0.0.1:${port}`, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.once('exit', (code) => resolve({ code, out }));
  });
}

// Flags for a headless Chromium on a machine without a network: nothing in
// the background reaches out.
const chromiumFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

const chromium = findChromium();
const playwright = await loadPlaywright();
const skip =
  !game || !bot
    ? 'KV_GAME and KV_BOT are not set (ctest sets them)'
    : chromium === null
      ? 'no Chromium found (install Debian chromium, or set KV_CHROMIUM)'
      : playwright === null
        ? 'playwright-core is not installed (npm ci in tests/browser)'
        : false;
if (skip) {
  // 77: ctest's SKIP_RETURN_CODE for this test, so it counts as skipped.
  console.log(`# browser test skipped: ${skip}`);
  process.exit(77);
}

test('the page joins, moves with the arrow keys and sees a TCP robot play', { skip, timeout: 120000 }, async () => {
  const server = await startGame();
  const browser = await playwright.chromium.launch({ executablePath: chromium, headless: true, args: chromiumFlags });
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(`http://127.0.0.1:${server.web}/`);
    await page.waitForSelector('body[data-state="connected"]', { timeout: 10000 });

    await page.fill('#name', 'navigateur');
    await page.click('#join button');
    await page.waitForSelector('body[data-state="joined"]', { timeout: 10000 });
    const me = await page.getAttribute('body', 'data-player');
    const mine = `#players li[data-id="${me}"]`;
    const start = { x: await page.getAttribute(mine, 'data-x'), y: await page.getAttribute(mine, 'data-y') };

    // The first free cell of the arena is (1, 1); (2, 1) and (1, 2) are free.
    await page.focus('#grid');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(
      ([selector, x]) => document.querySelector(selector)?.dataset.x !== x,
      [mine, start.x],
      { timeout: 10000 },
    );
    assert.equal(await page.getAttribute(mine, 'data-x'), String(Number(start.x) + 1));
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(
      ([selector, y]) => document.querySelector(selector)?.dataset.y !== y,
      [mine, start.y],
      { timeout: 10000 },
    );

    // A robot over TCP: the page sees it join, move and leave.
    const robot = await runBot(server.port, ['--name', 'robot', '--moves', '6', '--seed', '7', '--delay', '50']);
    assert.equal(robot.code, 0, robot.out);
    // The robot saw the browser player in the game's state: its checks passed.
    await page.waitForFunction(() => document.getElementById('log').textContent.includes('robot quitte la partie'), null, {
      timeout: 10000,
    });
    const log = await page.textContent('#log');
    assert.match(log, /robot rejoint la partie/);
    assert.match(log, /robot va en \(\d+, \d+\)/);
    assert.deepEqual(problems, []);

    if (process.env.KV_SCREENSHOT) {
      const robots = ['alice', 'bruno', 'chloe'].map((name, k) =>
        runBot(server.port, ['--name', name, '--moves', '40', '--seed', `${k + 11}`, '--delay', '120']),
      );
      await new Promise((resolve) => setTimeout(resolve, 2500));
      await page.screenshot({ path: path.resolve(sourceDir, process.env.KV_SCREENSHOT) });
      await Promise.all(robots);
    }
  } finally {
    await browser.close();
    assert.equal(await server.stop(), 0, server.errors());
  }
});
