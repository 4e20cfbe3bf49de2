// The package as a user gets it: `npm pack` makes the tarball, which is
// installed in a folder of its own (no network: the package has no
// dependencies) and imported there by its name; a game of grid_game is then
// played through it, over WebSocket with the implementation the user passes
// in (the ws package, as in Node 20) and over TCP.
//
// Run by ctest as a plain script: exit 77 (skipped) without grid_game or
// without a WebSocket to pass in (npm ci in clients/js installs ws).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startGame } from '../../../tests/support/grid_game.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.dirname(here);
const sourceDir = path.resolve(packageDir, '../..');
const npm = process.env.KV_NPM ?? 'npm';
const work = process.env.KV_WORK ?? path.join(packageDir, 'build-package-test');
const game = process.env.KV_GAME;

let wsModule = null;
try {
  wsModule = createRequire(path.join(packageDir, 'package.json')).resolve('ws');
} catch {
  wsModule = null;
}
const skip = !game ? 'KV_GAME is not set (ctest sets it)' : wsModule === null ? 'the ws package is not installed (npm ci in clients/js)' : false;
if (skip) {
  console.log(`# package test skipped: ${skip}`);
  process.exit(77);
}

function run(command, args, cwd) {
  return execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

test('npm pack makes a tarball that another folder installs, imports and plays a game with', { timeout: 120000 }, async () => {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });

  // What the package says of itself.
  const manifest = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  assert.equal(manifest.license, 'MIT');
  assert.equal(manifest.private, undefined);
  const cmake = readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8');
  const libraryVersion = /project\(kestrelvaunty VERSION (\d+\.\d+\.\d+)/.exec(cmake)?.[1];
  assert.equal(manifest.version, libraryVersion, "the package's version follows the library's");

  const [packed] = JSON.parse(run(npm, ['pack', '--json', '--pack-destination', work], packageDir));
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files, ['LICENSE', 'README.md', 'kestrelvaunty.d.ts', 'kestrelvaunty.js', 'package.json']);
  const tarball = path.join(work, packed.filename);

  const app = path.join(work, 'app');
  mkdirSync(app);
  writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  run(npm, ['install', tarball, '--offline', '--no-audit', '--no-fund'], app);
  const installed = path.join(app, 'node_modules', 'kestrelvaunty');
  assert.ok(existsSync(path.join(installed, 'LICENSE')));
  const types = JSON.parse(readFileSync(path.join(installed, 'package.json'), 'utf8')).exports['.'].types;
  assert.ok(existsSync(path.join(installed, types)), `types: ${types}`);

  const server = await startGame(game, sourceDir);
  try {
    // The player of the app: no global WebSocket in it (Node 20 without a
    // flag), the ws package's passed in.
    writeFileSync(
      path.join(app, 'play.mjs'),
      `import { connect, KestrelvauntyError } from 'kestrelvaunty';
const { default: WebSocket } = await import(${JSON.stringify(pathToFileURL(wsModule).href)});
const [web, tcp] = process.argv.slice(2);
delete globalThis.WebSocket;
await connect(web).then(
  () => { throw new Error('connected without a WebSocket'); },
  (e) => { if (!(e instanceof KestrelvauntyError) || e.kind !== 'invalid_argument') throw e; console.log('without a WebSocket:', e.message); },
);
const player = await connect(web, { WebSocket });
const watcher = await connect(tcp);
const seen = [];
watcher.addEventListener('notification', (e) => seen.push(e.resource + ' ' + e.data.id));
await watcher.get('state');
const map = await player.get('map');
console.log('map', map.width, 'x', map.height);
const me = await player.post('join', { name: 'packed' });
console.log('joined', me.id, me.x, me.y);
const moved = await player.post('move', { dx: 1, dy: 0 });
console.log('moved', moved.x, moved.y);
await player.post('join', { name: 'pac"ked' }).catch((e) => console.log('refused:', e.kind, JSON.stringify(e.character)));
const state = await watcher.get('state');
console.log('players', state.players.map((p) => p.name).join(','));
player.close();
for (let i = 0; i < 50 && seen.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
console.log('seen', seen.join(', '));
watcher.close();
`,
    );
    const played = spawnSync(process.execPath, ['play.mjs', `ws://127.0.0.1:${server.web}/`, `tcp://127.0.0.1:${server.port}`], {
      cwd: app,
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(played.status, 0, played.stderr);
    const lines = played.stdout.trim().split('\n');
    assert.match(lines[0], /^without a WebSocket: no WebSocket here: pass one as options\.WebSocket \(in Node 20, the ws package/);
    const me = /^joined (\d+) 1 1$/.exec(lines[2]);
    assert.deepEqual([lines[1], Boolean(me), lines[3], lines[4], lines[5]], [
      'map 10 x 8',
      true,
      'moved 2 1',
      'refused: invalid_argument "\\""',
      'players packed',
    ]);
    assert.equal(lines[6], `seen joined ${me[1]}, moved ${me[1]}, left ${me[1]}`);
  } finally {
    assert.equal(await server.stop(), 0, server.errors());
  }
});
