// The JavaScript client against a real server (tests/web_peer.cpp, started
// here), over TCP, over the WebSocket of this Node where it has one, and
// over the ws package's, passed in as a Node 20 user does.
// Run by ctest; by hand: KV_WEB_PEER=build/tests/kv_web_peer node --experimental-websocket --test clients/js/test/

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { connect, KestrelvauntyError, MAX_REQUEST_SIZE, NotificationEvent } from '../kestrelvaunty.js';

const peerPath = process.env.KV_WEB_PEER;

function startPeer() {
  return new Promise((resolve, reject) => {
    const child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`web_peer did not start: ${err}`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /ports (\d+) (\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({
          tcp: Number(m[1]),
          web: Number(m[2]),
          child,
          errors: () => err,
          stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null) {
                done(child.exitCode);
                return;
              }
              child.once('exit', (code) => done(code));
              child.stdin.end();
            }),
        });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.once('error', reject);
  });
}

// A port on which nothing listens (a moment ago).
function closedPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function nextNotification(connection, timeout = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no notification')), timeout);
    connection.addEventListener(
      'notification',
      (event) => {
        clearTimeout(timer);
        resolve(event);
      },
      { once: true },
    );
  });
}

async function rejectsWith(promise, kind) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof KestrelvauntyError, `not a KestrelvauntyError: ${error}`);
    assert.equal(error.kind, kind, error.message);
    return true;
  });
}

if (!peerPath) {
  test('the JavaScript client', { skip: 'KV_WEB_PEER is not set (ctest sets it)' }, () => {});
} else {
  let peer;
  before(async () => {
    peer = await startPeer();
  });
  after(async () => {
    assert.equal(await peer.stop(), 0, peer.errors());
  });

  const noWebSocket = typeof globalThis.WebSocket !== 'function' && 'no WebSocket in this Node (node --experimental-websocket)';
  // A WebSocket passed in, as a Node 20 user does: the ws package, a
  // development dependency of this package (npm ci in clients/js).
  const ws = await import('ws').catch(() => null);
  const transports = [
    { name: 'tcp', kind: 'tcp', url: () => `tcp://127.0.0.1:${peer.tcp}`, options: {} },
    { name: 'websocket', kind: 'websocket', url: () => `ws://127.0.0.1:${peer.web}/`, options: {}, skip: noWebSocket },
    {
      name: 'websocket of the ws package',
      kind: 'websocket',
      url: () => `ws://127.0.0.1:${peer.web}/`,
      options: { WebSocket: ws?.WebSocket },
      skip: ws === null && 'the ws package is not installed (npm ci in clients/js)',
    },
  ];

  for (const transport of transports) {
    describe(`over ${transport.name}`, { skip: transport.skip }, () => {
      test('get and post answer the response object; ids follow each other', async () => {
        const a = await connect(transport.url(), transport.options);
        const b = await connect(transport.url(), transport.options);
        assert.equal(a.transport, transport.kind);
        assert.deepEqual(await a.get('hello'), { hello: 'world' });
        assert.deepEqual(await a.post('count', { x: 1, y: 'deux', z: [3] }), { count: 3 });
        assert.deepEqual(await a.post('count'), { count: 0 });
        const { id: first } = await a.get('id');
        const { id: second } = await b.get('id');
        assert.equal(second, first + 1);
        a.close();
        b.close();
      });

      test('requests made at once take turns and each gets its own answer', async () => {
        const c = await connect(transport.url(), transport.options);
        const objects = Array.from({ length: 20 }, (_, k) => Object.fromEntries(Array.from({ length: k }, (_, j) => [`m${j}`, j])));
        const answers = await Promise.all(objects.map((o) => c.post('count', o)));
        assert.deepEqual(
          answers.map((a) => a.count),
          objects.map((_, k) => k),
        );
        c.close();
      });

      test('a string the server cannot read is refused before anything is sent', async () => {
        const c = await connect(transport.url(), transport.options);
        const cases = [
          [{ name: 'al"ice' }, '"', /^name holds a double quote \("\)/],
          [{ path: 'a\\b' }, '\\', /^path holds a backslash \(\\\)/],
          [{ text: 'two\nlines' }, '\n', /^text holds a line break \(\\n\)/],
          [{ text: 'cr\r' }, '\r', /^text holds a carriage return/],
          [{ deep: { list: ['fine', 'not"fine'] } }, '"', /^deep\.list\[1\] holds a double quote/],
          [{ 'key"': 1 }, '"', /^the key of key" holds a double quote/],
        ];
        for (const [object, character, message] of cases) {
          await assert.rejects(c.post('count', object), (error) => {
            assert.equal(error.kind, 'invalid_argument');
            assert.equal(error.character, character);
            assert.match(error.message, message);
            assert.match(error.message, /the server's JSON cannot carry \(it has no escape sequences\)/);
            return true;
          });
        }
        // Nothing was sent: the next request is answered as the first one.
        assert.deepEqual(await c.post('count', { plain: 'text' }), { count: 1 });
        c.close();
      });

      test("the library's error reply rejects with error_reply", async () => {
        const c = await connect(transport.url(), transport.options);
        await assert.rejects(c.get('refuse'), (error) => {
          assert.equal(error.kind, 'error_reply');
          assert.equal(error.status, '400');
          assert.equal(error.reply, '{"statut": "400", "message": "Bad Request"}');
          assert.deepEqual(error.data, { statut: '400', message: 'Bad Request' });
          return true;
        });
        await rejectsWith(c.get('no-such-name'), 'error_reply');
        // Two failures, then a success: still connected.
        assert.deepEqual(await c.get('hello'), { hello: 'world' });
        c.close();
      });

      // On a server of its own: notify_all stops at the first client it cannot
      // reach, and clients of the other tests may still be leaving.
      test('notifications arrive as events', async () => {
        const own = await startPeer();
        const url = transport.kind === 'tcp' ? `tcp://127.0.0.1:${own.tcp}` : `ws://127.0.0.1:${own.web}/`;
        const a = await connect(url, transport.options);
        const b = await connect(url, transport.options);
        try {
          const { id } = await a.get('id');
          // Connected is not yet joined: b's answer shows that the server
          // has made a client of it, so that the broadcast reaches it.
          await b.get('id');
          const seen = nextNotification(b);
          assert.deepEqual(await a.post('shout', { text: 'bonjour à tous' }), { sent: 1 });
          const event = await seen;
          assert.ok(event instanceof NotificationEvent);
          assert.equal(event.method, 'POST');
          assert.equal(event.resource, 'shout');
          assert.deepEqual(event.data, { from: id, text: 'bonjour à tous' });
          assert.equal(event.text, `POST shout\n{"from": ${id}, "text": "bonjour à tous"}\n`);
        } finally {
          a.close();
          b.close();
          await own.stop();
        }
      });

      test('a request with no answer times out, and the next one is served', async () => {
        const c = await connect(transport.url(), { ...transport.options, timeout: 3000 });
        await rejectsWith(c.get('silent', { timeout: 200 }), 'timeout');
        assert.deepEqual(await c.get('hello'), { hello: 'world' });
        c.close();
      });

      test('a client removed by the server: the waiting request and later ones fail with closed', async () => {
        const c = await connect(transport.url(), transport.options);
        const closing = new Promise((resolve) => c.addEventListener('close', resolve, { once: true }));
        await rejectsWith(c.get('leave'), 'closed');
        await closing;
        assert.equal(c.closed, true);
        await rejectsWith(c.get('hello'), 'closed');
      });

      test('what cannot be a request is refused before anything is sent', async () => {
        const c = await connect(transport.url(), transport.options);
        await rejectsWith(c.get(''), 'invalid_argument');
        await rejectsWith(c.get('a\nb'), 'invalid_argument');
        await rejectsWith(c.post('count', [1, 2]), 'invalid_argument');
        await rejectsWith(c.post('count', { text: 'x'.repeat(MAX_REQUEST_SIZE) }), 'invalid_argument');
        // A request of exactly the limit goes through.
        const head = 'POST count\n{"text": "';
        const fill = 'x'.repeat(MAX_REQUEST_SIZE - head.length - 2);
        assert.deepEqual(await c.post('count', { text: fill }), { count: 1 });
        c.close();
      });

      test('nothing listening: refused', async () => {
        const port = await closedPort();
        const url = transport.kind === 'tcp' ? `tcp://127.0.0.1:${port}` : `ws://127.0.0.1:${port}/`;
        await rejectsWith(connect(url, { ...transport.options, timeout: 3000 }), 'refused');
      });
    });
  }

  test('a TCP player and a WebSocket player see each other', { skip: noWebSocket }, async () => {
    const own = await startPeer();
    const tcp = await connect({ host: '127.0.0.1', port: own.tcp });
    const ws = await connect(`ws://127.0.0.1:${own.web}/`);
    const { id: tcpId } = await tcp.get('id');
    const { id: wsId } = await ws.get('id');
    let seen = nextNotification(tcp);
    await ws.post('shout', { text: 'du navigateur' });
    assert.deepEqual((await seen).data, { from: wsId, text: 'du navigateur' });
    seen = nextNotification(ws);
    await tcp.post('shout', { text: 'du terminal' });
    assert.deepEqual((await seen).data, { from: tcpId, text: 'du terminal' });
    tcp.close();
    ws.close();
    await own.stop();
  });

  test('a server that does not answer the handshake: time-out', { skip: noWebSocket }, async () => {
    const sockets = [];
    const silent = net.createServer((socket) => sockets.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const { port } = silent.address();
    await rejectsWith(connect(`ws://127.0.0.1:${port}/`, { timeout: 300 }), 'timeout');
    sockets.forEach((socket) => socket.destroy());
    silent.close();
  });

  test('no WebSocket available: invalid_argument, with what to do', async () => {
    await assert.rejects(connect('ws://127.0.0.1:1/', { WebSocket: 'none' }), (error) => {
      assert.equal(error.kind, 'invalid_argument');
      assert.match(error.message, /options\.WebSocket/);
      return true;
    });
  });

  test('over TCP, a token on both connections; an older server answering it is read past', async () => {
    // Two ports in a row, played by hand as a server from before tokens:
    // it reads 2048 bytes at most at a time and refuses the token line.
    const listen = (port) =>
      new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve(server));
      });
    let request;
    let notification;
    // Below the ephemeral range, where the machine's outgoing connections
    // (thousands in TIME-WAIT on a busy machine) cannot hold P + 1.
    for (let attempt = 0; attempt < 100 && notification === undefined; attempt++) {
      const port = 20000 + Math.floor(Math.random() * 12000);
      request = await listen(port).catch(() => undefined);
      if (request !== undefined) {
        notification = await listen(port + 1).catch(() => {
          request.close();
          return undefined;
        });
      }
    }
    assert.ok(notification, 'no free pair of ports');
    const bytes = (server) =>
      new Promise((resolve) =>
        server.once('connection', (socket) => {
          let got = '';
          socket.setEncoding('utf8');
          socket.on('data', (chunk) => {
            got += chunk;
            socket.emit('got', got);
          });
          resolve({ socket, text: () => got });
        }),
      );
    const onRequest = bytes(request);
    const onNotification = bytes(notification);
    const c = await connect(`tcp://127.0.0.1:${request.address().port}`, { timeout: 3000 });
    const r = await onRequest;
    const n = await onNotification;
    const wait = (side, check) =>
      new Promise((resolve) => (check(side.text()) ? resolve() : side.socket.on('got', (t) => check(t) && resolve())));
    await wait(r, (t) => t.length >= MAX_REQUEST_SIZE);
    await wait(n, (t) => t.endsWith('\n'));
    const requestLine = r.text().slice(0, MAX_REQUEST_SIZE);
    assert.match(requestLine, /^PAIR [0-9a-f]{32} +\n$/);
    assert.equal(n.text(), requestLine.slice(0, 37) + '\n');
    const answer = c.get('status');
    await wait(r, (t) => t.endsWith('GET status'));
    r.socket.write('{"statut": "400", "message": "Bad Request"}\n{"etat": "ok"}\n');
    assert.deepEqual(await answer, { etat: 'ok' });
    c.close();
    request.close();
    notification.close();
  });

  test('addresses that are not one', async () => {
    await rejectsWith(connect('nowhere'), 'invalid_argument');
    await rejectsWith(connect('tcp://127.0.0.1:65535'), 'invalid_argument');
    await rejectsWith(connect(42), 'invalid_argument');
  });

  test('a server that goes away closes the connection and fails what waits', async () => {
    const other = await startPeer();
    const c = await connect(`tcp://127.0.0.1:${other.tcp}`);
    const closing = new Promise((resolve) => c.addEventListener('close', resolve, { once: true }));
    const waiting = c.get('silent', { timeout: 10000 });
    await other.stop();
    await rejectsWith(waiting, 'closed');
    await closing;
  });
}
