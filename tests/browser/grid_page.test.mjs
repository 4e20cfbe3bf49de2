// The sample game's page in headless Chromium: grid_game serves it with
// --web-port; the page joins by itself, moves with the arrow keys from the
// first moment, labels and colours every player, folds repeated refusals,
// keeps its layout on every map, rejoins after a lost connection and says
// when the game has ended; grid_bot robots (TCP players) play beside it.
// Skipped (exit 77), with a message, when no Chromium or no playwright-core
// is installed (.ci/run installs both: Debian's chromium, and
// playwright-core with npm ci in this folder).
//
// The page is read in English (the browser's default here) and in French
// (a French browser). grid_game and grid_bot run under a French locale,
// whose texts the game's lines below are read in.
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
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { french, launchGame, startGame as startOn } from '../support/grid_game.mjs';

const game = process.env.KV_GAME;
const startGame = (mapFile) => startOn(game, sourceDir, mapFile);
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

function runBot(port, args) {
  return new Promise((resolve) => {
    const child = spawn(bot, [`127.0.0.1:${port}`, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: french });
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


// A robot that joins, writes "pret" and waits for a line before it plays
// (--sync); play() lets it move (done when it says "fini"), end() lets it
// leave.
function syncedBot(port, name, seed) {
  const child = spawn(bot, [`127.0.0.1:${port}`, '--name', name, '--moves', '4', '--seed', `${seed}`, '--sync'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: french,
  });
  let out = '';
  const said = (word) =>
    new Promise((resolve) => {
      const look = () => out.includes(`${word}\n`) && resolve();
      child.stdout.on('data', look);
    });
  child.stdout.on('data', (chunk) => (out += chunk));
  const ready = said('pret');
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve({ code, out })));
  return {
    ready,
    play: () => {
      child.stdin.write('go\n');
      return said('fini');
    },
    end: () => {
      child.stdin.end();
      return exited;
    },
  };
}

async function openBrowser() {
  return playwright.chromium.launch({ executablePath: chromium, headless: true, args: chromiumFlags });
}

// A page that records its errors and every HTTP answer of 400 and more.
async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  await page.goto(url);
  return { page, problems };
}

const mine = '#players li.me';

async function waitForText(page, selector, pattern, timeout = 10000) {
  await page.waitForFunction(
    ([s, source]) => new RegExp(source).test(document.querySelector(s)?.textContent ?? ''),
    [selector, pattern.source],
    { timeout },
  );
}

test('the page joins by itself, plays, rejoins after a lost connection and sees the game end', { skip, timeout: 150000 }, async () => {
  let server = await startGame();
  const browser = await openBrowser();
  try {
    const { page, problems } = await openPage(browser, `http://127.0.0.1:${server.web}/`);
    // A key pressed before the page has joined is played once it has.
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('body[data-state="joined"]', { timeout: 10000 });
    assert.match(await page.inputValue('#name'), /^web-\d+$/);
    assert.equal(await page.textContent('#connection'), 'playing');
    // The first free cell of the arena is (1, 1); (2, 1) and (1, 2) are free.
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.x === '2', mine, { timeout: 10000 });
    assert.equal(await page.getAttribute(mine, 'data-y'), '1');

    // Three moves into the wall above: one log line, counted.
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('ArrowUp');
    }
    await waitForText(page, '#log', /move refused: .* \(×3\)/);
    const refusals = await page.$$eval('#log div', (lines) => lines.filter((l) => l.textContent.startsWith('move refused')).length);
    assert.equal(refusals, 1);

    // A name of one's own: the page plays again under it.
    const before = await page.getAttribute('body', 'data-player');
    await page.fill('#name', 'navigateur');
    await page.press('#name', 'Enter');
    await page.waitForFunction(
      (id) => document.body.dataset.state === 'joined' && document.body.dataset.player !== id,
      before,
      { timeout: 10000 },
    );
    await waitForText(page, mine, /^Nnavigateur \(\d+, \d+\) \(you\)$/);
    await page.keyboard.press('ArrowDown');
    await waitForText(page, '#log', /navigateur moves to \(1, 2\)/);

    // A robot over TCP: the page sees it join, move and leave.
    const robot = await runBot(server.port, ['--name', 'robot', '--moves', '6', '--seed', '7', '--delay', '50']);
    assert.equal(robot.code, 0, robot.out);
    await waitForText(page, '#log', /robot leaves the game/);
    assert.match(await page.textContent('#log'), /robot joins at \(\d+, \d+\)[^]*robot moves to \(\d+, \d+\)/);

    // Two robots whose names share their initial: every disc has a label
    // of its own, and a colour of its own.
    const robots = [syncedBot(server.port, 'rose', 3), syncedBot(server.port, 'rita', 4)];
    await Promise.all(robots.map((r) => r.ready));
    await page.waitForFunction(() => document.querySelectorAll('#players li').length === 3, null, { timeout: 10000 });
    const shown = await page.$$eval('#players li', (items) => items.map((i) => [i.dataset.label, i.dataset.color]));
    assert.deepEqual(shown.map(([label]) => label).sort(), ['N', 'Ri', 'Ro']);
    assert.equal(new Set(shown.map(([, colour]) => colour)).size, 3);
    await Promise.all(robots.map((r) => r.play()));
    if (process.env.KV_SCREENSHOT) {
      await page.screenshot({ path: path.resolve(sourceDir, process.env.KV_SCREENSHOT) });
    }
    for (const done of await Promise.all(robots.map((r) => r.end()))) {
      assert.equal(done.code, 0, done.out);
    }

    // The connection lost (the game killed, then back on the same ports):
    // the page tries again and joins under the same name.
    assert.equal(await server.kill(), 'SIGKILL');
    await page.waitForSelector('body[data-state="reconnecting"]', { timeout: 10000 });
    await waitForText(page, '#status', /^Connection lost \(1006\): trying again in \d/);
    server = await launchGame(game, sourceDir, 'map/arena.txt', {
      port: server.port,
      discovery: server.discovery,
      web: server.web,
    });
    assert.notEqual(server, null, 'the ports are free again');
    await page.waitForSelector('body[data-state="joined"]', { timeout: 20000 });
    await waitForText(page, mine, /^Nnavigateur \(1, 1\) \(you\)$/); // its label, then its line

    // A clean stop: the server says it is going away (1001), the page says
    // that the game has ended and shows nobody any more.
    assert.equal(await server.stop(), 0, server.errors());
    await page.waitForSelector('body[data-state="ended"]', { timeout: 10000 });
    assert.equal(await page.textContent('#status'), 'The game has ended: the server stopped.');
    assert.equal(await page.$$eval('#players li', (items) => items.length), 0);
    assert.equal(await page.textContent('#join button'), 'Join again');
    assert.deepEqual(problems, []);
    server = null;
  } finally {
    await browser.close();
    if (server !== null) {
      assert.equal(await server.stop(), 0, server.errors());
    }
  }
});

test('a French browser gets the page in French', { skip, timeout: 60000 }, async () => {
  const server = await startGame();
  const browser = await openBrowser();
  try {
    const { page, problems } = await openPage(browser, `http://127.0.0.1:${server.web}/`, { locale: 'fr-FR' });
    await page.waitForSelector('body[data-state="joined"]', { timeout: 10000 });
    assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    assert.equal(await page.textContent('#connection'), 'en jeu');
    assert.match(await page.textContent('#status'), /^Vous jouez : web-\d+, joueur \d+\.$/);
    await waitForText(page, '#log', /web-\d+ rejoint la partie en \(1, 1\)/);
    await page.keyboard.press('ArrowUp');
    await waitForText(page, '#log', /déplacement refusé : /);
    assert.equal(await page.textContent('h2'), 'Joueurs');
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    assert.equal(await server.stop(), 0, server.errors());
  }
});

test('the grid and the side panel stand side by side on every map', { skip, timeout: 120000 }, async () => {
  const maps = readdirSync(path.join(sourceDir, 'map')).filter((f) => f.endsWith('.txt')).sort();
  assert.ok(maps.length >= 3, maps.join(' '));
  const browser = await openBrowser();
  try {
    for (const mapFile of maps) {
      const server = await startGame(`map/${mapFile}`);
      try {
        const { page, problems } = await openPage(browser, `http://127.0.0.1:${server.web}/`);
        await page.waitForSelector('body[data-state="joined"]', { timeout: 10000 });
        const grid = await page.$eval('#grid', (e) => e.getBoundingClientRect().toJSON());
        const panel = await page.$eval('#side', (e) => e.getBoundingClientRect().toJSON());
        const width = await page.evaluate(() => document.documentElement.clientWidth);
        assert.ok(grid.right <= panel.left, `${mapFile}: the panel overlaps or drops under the grid`);
        assert.ok(Math.abs(grid.top - panel.top) < 40, `${mapFile}: the panel is not beside the grid`);
        assert.ok(panel.right <= width, `${mapFile}: the panel goes past the window (${panel.right} > ${width})`);
        assert.ok(grid.width >= 200, `${mapFile}: a grid of ${grid.width} px`);
        assert.deepEqual(problems, []);
        await page.context().close();
      } finally {
        assert.equal(await server.stop(), 0, server.errors());
      }
    }
  } finally {
    await browser.close();
  }
});
