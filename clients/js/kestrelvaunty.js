// The client side of a kestrelvaunty game server, for browsers and Node.
//
//   import { connect } from './kestrelvaunty.js';
//   const game = await connect('ws://localhost:8080/');   // or 'tcp://localhost:18642' in Node
//   game.addEventListener('notification', (e) => console.log(e.method, e.resource, e.data));
//   const me = await game.post('join', { name: 'alice' });
//   const state = await game.get('state');
//
// Over WebSocket (browsers; Node with a WebSocket global, or one passed as
// options.WebSocket) one connection carries both directions, with the
// subprotocol "kestrelvaunty.v1". Over TCP (Node only) the client connects to
// the request port P and, once that is done, to P + 1 for notifications, in
// that order and without opening another pair in between, which is how the
// server pairs them. docs/protocol.md describes the wire.
//
// Requests take turns: the next one is written once the previous one has
// its response (or failed), since responses carry no request number. Every
// failure is a KestrelvauntyError whose `kind` says what happened.

export const SUBPROTOCOL = 'kestrelvaunty.v1';
// The most bytes the server takes as one request.
export const MAX_REQUEST_SIZE = 2048;
// The longest response line or notification accepted over TCP.
export const MAX_MESSAGE_SIZE = 1 << 20;
export const DEFAULT_TIMEOUT = 5000;

const encoder = new TextEncoder();

export class KestrelvauntyError extends Error {
  /**
   * @param {string} kind 'invalid_argument' | 'refused' | 'unreachable' | 'timeout' | 'closed' | 'error_reply' | 'protocol'
   */
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'KestrelvauntyError';
    this.kind = kind;
    Object.assign(this, details);
  }
}

// One notification: method and resource from its first line, the object of
// its second line (null when it is not JSON), and the text as received.
export class NotificationEvent extends Event {
  constructor(method, resource, data, text) {
    super('notification');
    this.method = method;
    this.resource = resource;
    this.data = data;
    this.text = text;
  }
}

export class ConnectionCloseEvent extends Event {
  constructor(code, reason) {
    super('close');
    this.code = code;
    this.reason = reason;
  }
}

function parseNotification(text) {
  const lineEnd = text.indexOf('\n');
  const head = lineEnd < 0 ? text : text.slice(0, lineEnd);
  const body = lineEnd < 0 ? '' : text.slice(lineEnd + 1).replace(/\n$/, '');
  const space = head.indexOf(' ');
  const method = space < 0 ? head : head.slice(0, space);
  const resource = space < 0 ? '' : head.slice(space + 1);
  let data = null;
  try {
    data = JSON.parse(body);
  } catch {
    data = null;
  }
  return new NotificationEvent(method, resource, data, text);
}

function isErrorReply(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    typeof value.statut === 'string' &&
    typeof value.message === 'string'
  );
}

function checkName(name) {
  if (typeof name !== 'string' || name.length === 0 || /[\n\0]/.test(name)) {
    throw new KestrelvauntyError(
      'invalid_argument',
      `nom de ressource invalide : ${JSON.stringify(name)} (non vide, sans saut de ligne ni NUL)`,
    );
  }
}

// The server's JSON has no escape sequences: a string ends at its next
// double quote, a backslash is an ordinary byte, and a request ends at a
// line break. JSON.stringify would escape these, and the server would read
// something else; so a string that holds one is refused before sending.
const uncarried = [
  ['"', 'a double quote (")'],
  ['\\', 'a backslash (\\)'],
  ['\n', 'a line break (\\n)'],
  ['\r', 'a carriage return (\\r)'],
];

// `path` names the member being checked: "name", "a.b[1]".
function checkCarried(value, path = '') {
  if (typeof value === 'string') {
    for (const [character, named] of uncarried) {
      if (value.includes(character)) {
        throw new KestrelvauntyError(
          'invalid_argument',
          `${path} holds ${named}, which the server's JSON cannot carry (it has no escape sequences): ${JSON.stringify(value)}`,
          { character },
        );
      }
    }
  } else if (Array.isArray(value)) {
    value.forEach((item, index) => checkCarried(item, `${path}[${index}]`));
  } else if (value !== null && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) {
      const member = path === '' ? key : `${path}.${key}`;
      checkCarried(key, `the key of ${member}`);
      checkCarried(item, member);
    }
  }
}

export class Connection extends EventTarget {
  #transport;
  #pending = null; // { resolve, reject, timer } of the request in flight
  #turn = Promise.resolve();
  #closed = false;
  #closeInfo = null;
  #timeout;

  /** @internal Use connect(). */
  constructor(transport, timeout) {
    super();
    this.#transport = transport;
    this.#timeout = timeout;
    transport.onResponse = (text) => this.#response(text);
    transport.onNotification = (text) => this.dispatchEvent(parseNotification(text));
    transport.onClose = (code, reason) => this.#ended(code, reason);
  }

  /** The transport: 'websocket' or 'tcp'. */
  get transport() {
    return this.#transport.kind;
  }

  get closed() {
    return this.#closed;
  }

  /** "GET <name>" and its response object. */
  get(name, options = {}) {
    try {
      checkName(name);
    } catch (e) {
      return Promise.reject(e);
    }
    return this.#request(`GET ${name}`, options.timeout);
  }

  /** "POST <name>\n<object as JSON>" and its response object. */
  post(name, object = {}, options = {}) {
    let text;
    try {
      checkName(name);
      if (object === null || typeof object !== 'object' || Array.isArray(object)) {
        throw new KestrelvauntyError('invalid_argument', 'le paramètre de POST doit être un objet');
      }
      checkCarried(object);
      text = `POST ${name}\n${JSON.stringify(object)}`;
    } catch (e) {
      return Promise.reject(e);
    }
    return this.#request(text, options.timeout);
  }

  /** Closes the connection; requests still waiting fail with 'closed'. */
  close() {
    if (!this.#closed) {
      this.#transport.close();
      this.#ended(1000, 'fermée par le client');
    }
  }

  #request(text, timeout = this.#timeout) {
    const size = encoder.encode(text).length;
    if (size > MAX_REQUEST_SIZE) {
      return Promise.reject(
        new KestrelvauntyError('invalid_argument', `requête de ${size} octets, plus que ${MAX_REQUEST_SIZE}`),
      );
    }
    const run = () => this.#exchange(text, timeout);
    const result = this.#turn.then(run, run);
    this.#turn = result.catch(() => {});
    return result;
  }

  #exchange(text, timeout) {
    if (this.#closed) {
      return Promise.reject(this.#closedError());
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending = null;
        reject(new KestrelvauntyError('timeout', `délai dépassé : pas de réponse en ${timeout} ms`));
      }, timeout);
      this.#pending = { resolve, reject, timer };
      try {
        this.#transport.send(text);
      } catch (e) {
        clearTimeout(timer);
        this.#pending = null;
        reject(new KestrelvauntyError('closed', `envoi impossible : ${e.message}`));
      }
    });
  }

  #response(text) {
    const pending = this.#pending;
    // A response with no request waiting (one that came after its time-out,
    // or a second answer) cannot be matched to anything: it is dropped.
    if (pending === null) {
      return;
    }
    this.#pending = null;
    clearTimeout(pending.timer);
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      pending.reject(new KestrelvauntyError('protocol', `réponse illisible : ${text.slice(0, 200)}`, { reply: text }));
      return;
    }
    if (isErrorReply(value)) {
      pending.reject(
        new KestrelvauntyError('error_reply', `le serveur a refusé : ${value.statut} ${value.message}`, {
          status: value.statut,
          reply: text.replace(/\n$/, ''),
          data: value,
        }),
      );
      return;
    }
    pending.resolve(value);
  }

  #closedError() {
    const info = this.#closeInfo ?? { code: 1006, reason: '' };
    const why = info.reason ? ` (${info.reason})` : '';
    return new KestrelvauntyError('closed', `connexion fermée, code ${info.code}${why}`, info);
  }

  #ended(code, reason) {
    if (this.#closed) {
      return;
    }
    this.#closed = true;
    this.#closeInfo = { code, reason };
    const pending = this.#pending;
    this.#pending = null;
    if (pending !== null) {
      clearTimeout(pending.timer);
      pending.reject(this.#closedError());
    }
    this.dispatchEvent(new ConnectionCloseEvent(code, reason));
  }
}

// --- WebSocket -----------------------------------------------------------------

function openWebSocket(url, options, timeout) {
  const Impl = options.WebSocket ?? globalThis.WebSocket;
  if (typeof Impl !== 'function') {
    return Promise.reject(
      new KestrelvauntyError(
        'invalid_argument',
        'no WebSocket here: pass one as options.WebSocket (in Node 20, the ws package: ' +
          "connect(url, { WebSocket: (await import('ws')).WebSocket }); or run node --experimental-websocket)",
      ),
    );
  }
  return new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new Impl(url, SUBPROTOCOL);
    } catch (e) {
      reject(new KestrelvauntyError('invalid_argument', `adresse WebSocket invalide : ${url} (${e.message})`));
      return;
    }
    ws.binaryType = 'arraybuffer';
    const decoder = new TextDecoder();
    const transport = {
      kind: 'websocket',
      onResponse: () => {},
      onNotification: () => {},
      onClose: () => {},
      send: (text) => ws.send(text),
      close: () => ws.close(1000),
    };
    let opened = false;
    const timer = setTimeout(() => {
      if (!opened) {
        opened = true;
        ws.close();
        reject(new KestrelvauntyError('timeout', `délai dépassé : ${url} n'a pas répondu en ${timeout} ms`));
      }
    }, timeout);
    ws.addEventListener('open', () => {
      if (opened) {
        return;
      }
      opened = true;
      clearTimeout(timer);
      if (ws.protocol !== SUBPROTOCOL) {
        ws.close(1002);
        reject(new KestrelvauntyError('protocol', `le serveur n'a pas choisi le sous-protocole ${SUBPROTOCOL}`));
        return;
      }
      resolve(transport);
    });
    ws.addEventListener('message', (event) => {
      // Text normally; binary when the server's bytes were not UTF-8.
      const text = typeof event.data === 'string' ? event.data : decoder.decode(event.data);
      if (text.startsWith('{')) {
        transport.onResponse(text);
      } else if (text.startsWith('!')) {
        transport.onNotification(text.slice(1));
      }
      // Anything else is no message of this protocol; it is ignored.
    });
    // Before the opening, an error or a close both mean no connection; some
    // implementations give only one of them.
    ws.addEventListener('error', () => {
      if (!opened) {
        opened = true;
        clearTimeout(timer);
        reject(new KestrelvauntyError('refused', `connexion WebSocket à ${url} refusée ou impossible`));
      }
    });
    ws.addEventListener('close', (event) => {
      if (!opened) {
        opened = true;
        clearTimeout(timer);
        reject(new KestrelvauntyError('refused', `connexion WebSocket à ${url} refusée ou impossible`, {
          code: event.code,
        }));
        return;
      }
      transport.onClose(event.code, event.reason);
    });
  });
}

// --- TCP (Node) -----------------------------------------------------------------

// Pairs are opened one after the other in this process, so that two of them
// cannot be crossed by the server's pairing.
let tcpOpening = Promise.resolve();

function connectionError(error, host, port) {
  const where = `${host}:${port}`;
  if (error.code === 'ECONNREFUSED') {
    return new KestrelvauntyError('refused', `connexion refusée par ${where}`, { code: error.code });
  }
  if (['ENOTFOUND', 'EAI_AGAIN', 'EHOSTUNREACH', 'ENETUNREACH'].includes(error.code)) {
    return new KestrelvauntyError('unreachable', `${where} injoignable (${error.code})`, { code: error.code });
  }
  return new KestrelvauntyError('unreachable', `connexion à ${where} impossible : ${error.message}`, {
    code: error.code,
  });
}

async function openSocket(net, host, port, timeout) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new KestrelvauntyError('timeout', `délai dépassé : ${host}:${port} n'a pas répondu en ${timeout} ms`));
    }, timeout);
    socket.once('connect', () => {
      clearTimeout(timer);
      socket.setNoDelay(true);
      resolve(socket);
    });
    socket.once('error', (error) => {
      clearTimeout(timer);
      reject(connectionError(error, host, port));
    });
  });
}

async function openTcp(host, port, timeout) {
  if (!Number.isInteger(port) || port < 1 || port > 65534) {
    throw new KestrelvauntyError('invalid_argument', `port invalide : ${port} (de 1 à 65534)`);
  }
  let net;
  try {
    net = await import('node:net');
  } catch {
    throw new KestrelvauntyError('invalid_argument', 'TCP est réservé à Node ; un navigateur passe par WebSocket');
  }
  const previous = tcpOpening;
  let done;
  tcpOpening = new Promise((resolve) => (done = resolve));
  await previous;
  let request;
  let notification;
  // The pairing token (docs/protocol.md): the request connection's line
  // first, filling one whole read of the server, so that a server from
  // before tokens takes it alone as one refused request; then the
  // notification connection and its own line.
  const token = await pairToken();
  try {
    request = await openSocket(net, host, port, timeout);
    request.write(tokenLine(token, true));
    notification = await openSocket(net, host, port + 1, timeout);
    notification.write(tokenLine(token, false));
  } catch (e) {
    request?.destroy();
    throw e;
  } finally {
    done();
  }

  const transport = {
    kind: 'tcp',
    onResponse: () => {},
    onNotification: () => {},
    onClose: () => {},
    send: (text) => request.write(text),
    close: () => {
      request.destroy();
      notification.destroy();
    },
  };
  let ended = false;
  const end = (code, reason) => {
    if (!ended) {
      ended = true;
      request.destroy();
      notification.destroy();
      transport.onClose(code, reason);
    }
  };

  // Responses are lines; notifications are two lines each. A server from
  // before tokens answers the token line with its error reply: a first line
  // that is that reply is held a moment, and dropped when another line
  // follows it (the answer to the first request); alone, it is the first
  // request's own answer. One that comes before any request is dropped by
  // the connection, which awaits nothing then.
  let responses = '';
  let tokenAnswerOwed = true;
  let held = null;
  const deliver = (line) => {
    if (held !== null) {
      clearTimeout(held.timer);
      held = null;
    }
    transport.onResponse(line);
  };
  request.setEncoding('utf8');
  request.on('data', (chunk) => {
    responses += chunk;
    for (let at = responses.indexOf('\n'); at >= 0; at = responses.indexOf('\n')) {
      const line = responses.slice(0, at + 1);
      responses = responses.slice(at + 1);
      if (tokenAnswerOwed && line === STANDARD_ERROR_REPLY) {
        tokenAnswerOwed = false;
        held = { timer: setTimeout(() => deliver(line), TOKEN_ANSWER_WAIT) };
        continue;
      }
      tokenAnswerOwed = false;
      deliver(line);
    }
    if (responses.length > MAX_MESSAGE_SIZE) {
      end(1009, 'réponse trop longue');
    }
  });
  let notifications = '';
  notification.setEncoding('utf8');
  notification.on('data', (chunk) => {
    notifications += chunk;
    for (;;) {
      const first = notifications.indexOf('\n');
      const second = first < 0 ? -1 : notifications.indexOf('\n', first + 1);
      if (second < 0) {
        break;
      }
      transport.onNotification(notifications.slice(0, second + 1));
      notifications = notifications.slice(second + 1);
    }
    if (notifications.length > MAX_MESSAGE_SIZE) {
      end(1009, 'notification trop longue');
    }
  });
  for (const socket of [request, notification]) {
    socket.on('error', () => {});
    socket.on('close', () => end(1006, 'le serveur a fermé la connexion'));
  }
  return transport;
}

// The error reply of every server to a request it refuses.
const STANDARD_ERROR_REPLY = '{"statut": "400", "message": "Bad Request"}\n';
// How long a first error reply is held for a line that may follow it.
const TOKEN_ANSWER_WAIT = 250;

// 128 random bits in hex, from the platform's cryptographic source.
async function pairToken() {
  const bytes = new Uint8Array(16);
  const crypto = globalThis.crypto ?? (await import('node:crypto')).webcrypto;
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function tokenLine(token, onRequest) {
  const line = `PAIR ${token}`;
  return (onRequest ? line.padEnd(MAX_REQUEST_SIZE - 1, ' ') : line) + '\n';
}

function parseHostPort(text) {
  const at = text.lastIndexOf(':');
  if (at <= 0) {
    throw new KestrelvauntyError('invalid_argument', `adresse invalide : ${text} (hôte:port)`);
  }
  return { host: text.slice(0, at).replace(/^\[|\]$/g, ''), port: Number(text.slice(at + 1)) };
}

/**
 * Opens a connection to a game server.
 * - 'ws://host:port/' or 'wss://...': WebSocket;
 * - 'tcp://host:port', 'host:port' or { host, port }: TCP, request port P (Node);
 * - nothing, in a page: WebSocket to the page's own server.
 * options: { timeout (ms, for the connection and each request), WebSocket }.
 */
export async function connect(target, options = {}) {
  const timeout = options.timeout ?? DEFAULT_TIMEOUT;
  if (target === undefined && typeof location !== 'undefined') {
    target = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
  }
  if (typeof target === 'string' && /^wss?:\/\//i.test(target)) {
    return new Connection(await openWebSocket(target, options, timeout), timeout);
  }
  let where;
  if (typeof target === 'string') {
    where = parseHostPort(target.replace(/^tcp:\/\//i, '').replace(/\/$/, ''));
  } else if (target !== null && typeof target === 'object') {
    where = { host: target.host ?? '127.0.0.1', port: target.port };
  } else {
    throw new KestrelvauntyError('invalid_argument', `adresse invalide : ${String(target)}`);
  }
  return new Connection(await openTcp(where.host, where.port, timeout), timeout);
}
