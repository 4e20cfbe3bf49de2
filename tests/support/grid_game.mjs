// grid_game as a child process for the JavaScript tests (the page in a
// browser, the packed client): started on free ports with its web port, and
// stopped with SIGTERM (or killed).

import { spawn } from 'node:child_process';
import net from 'node:net';

// Ports for the game come from below the system's ephemeral range (32768
// and up on Linux), where the outgoing connections of other tests cannot
// take them between a check and the game's bind; a port taken all the same
// makes grid_game exit with 3, and other ports are tried.
function candidatePort() {
  return 20000 + Math.floor(Math.random() * 12000);
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, () => server.close(() => resolve(true)));
  });
}

// The programs' own texts (the robots' "pret" and "fini") are read in
// French, whatever the language of the machine.
export const french = { ...process.env, LC_ALL: 'fr_FR.UTF-8', LC_MESSAGES: 'fr_FR.UTF-8', LANG: 'fr_FR.UTF-8' };

// grid_game (the program at `game`, run in `sourceDir`) on `ports`
// ({ port, discovery, web }); null when a port was taken (exit status 3).
export async function launchGame(game, sourceDir, mapFile, ports) {
  const child = spawn(
    game,
    ['--port', `${ports.port}`, '--discovery-port', `${ports.discovery}`, '--web-port', `${ports.web}`, '--map', mapFile],
    { cwd: sourceDir, stdio: ['ignore', 'pipe', 'pipe'], env: french },
  );
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => (err += chunk));
  // The page's address is printed once every port is open.
  const web = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /http:\/\/localhost:(\d+)\//.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve(Number(found[1]));
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  if (web === null) {
    if (child.exitCode === null) {
      child.kill('SIGKILL');
    }
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    if (child.exitCode !== 3) {
      throw new Error(`grid_game did not start (${child.exitCode}): ${err}`);
    }
    return null;
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return {
    ...ports,
    web,
    errors: () => err,
    stop: () => {
      child.kill('SIGTERM');
      return exited;
    },
    kill: () => {
      child.kill('SIGKILL');
      return exited;
    },
  };
}

// grid_game on free ports (any web port).
export async function startGame(game, sourceDir, mapFile = 'map/arena.txt') {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = candidatePort();
    const discovery = candidatePort();
    if (!(await portFree(port)) || !(await portFree(port + 1)) || discovery === port || discovery === port + 1) {
      continue;
    }
    const started = await launchGame(game, sourceDir, mapFile, { port, discovery, web: 0 });
    if (started) {
      return started;
    }
  }
  throw new Error('no free ports for grid_game');
}

