// The grid_game page: joins by itself, draws the map and the players from
// GET map, GET state and the notifications, and moves its own player with
// the arrow keys. Each notification carries "seq", the game's event number,
// so events already contained in the state that was read are skipped.
//
// The connection's life shows in body[data-state]: connecting, joined,
// refused (the name was refused: edit it), reconnecting (the connection was
// lost: tried again with a growing delay, then joined again under the same
// name) and ended (the server stopped: close code 1001).

import { connect } from './kestrelvaunty.js';

// --- The page's texts -----------------------------------------------------------
// English, or French for a browser whose first language is French. The
// game's own messages (its refusals) are shown as the server sends them.
const texts = {
  en: {
    grid_label: 'the game grid',
    name_label: 'Name',
    rename: 'Play under this name',
    join_again: 'Join again',
    hint: 'Arrow keys: move one cell.',
    players_heading: 'Players',
    events_heading: 'Events',
    you: ' (you)',
    state_connecting: 'connecting',
    state_joined: 'playing',
    state_refused: 'not playing',
    state_reconnecting: 'reconnecting',
    state_ended: 'game over',
    connecting: 'Connecting to the game…',
    joining: 'Joining as {name}…',
    playing: 'You play as {name}, player {id}.',
    refused: 'Name refused: {message}. Choose another one.',
    lost: 'Connection lost ({code}): trying again in {seconds} s (attempt {attempt}).',
    ended: 'The game has ended: the server stopped.',
    joined: '#{seq} {name} joins at ({x}, {y})',
    moved: '#{seq} {name} moves to ({x}, {y})',
    left: '#{seq} {name} leaves the game',
    move_refused: 'move refused: {message}',
    times: ' (×{count})',
  },
  fr: {
    grid_label: 'la grille de la partie',
    name_label: 'Nom',
    rename: 'Jouer sous ce nom',
    join_again: 'Rejoindre à nouveau',
    hint: "Flèches du clavier : se déplacer d'une case.",
    players_heading: 'Joueurs',
    events_heading: 'Événements',
    you: ' (vous)',
    state_connecting: 'connexion',
    state_joined: 'en jeu',
    state_refused: 'hors jeu',
    state_reconnecting: 'reconnexion',
    state_ended: 'partie finie',
    connecting: 'Connexion à la partie…',
    joining: 'Arrivée sous le nom {name}…',
    playing: 'Vous jouez : {name}, joueur {id}.',
    refused: 'Nom refusé : {message}. Choisissez-en un autre.',
    lost: 'Connexion perdue ({code}) : nouvel essai dans {seconds} s (essai {attempt}).',
    ended: "La partie est finie : le serveur s'est arrêté.",
    joined: '#{seq} {name} rejoint la partie en ({x}, {y})',
    moved: '#{seq} {name} va en ({x}, {y})',
    left: '#{seq} {name} quitte la partie',
    move_refused: 'déplacement refusé : {message}',
    times: ' (×{count})',
  },
};
const language = (navigator.languages?.[0] ?? navigator.language ?? 'en').toLowerCase().startsWith('fr') ? 'fr' : 'en';
const table = texts[language];

function text(key, values = {}) {
  return table[key].replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
}

document.documentElement.lang = language;
for (const element of document.querySelectorAll('[data-text]')) {
  element.textContent = text(element.dataset.text);
}
for (const element of document.querySelectorAll('[data-label]')) {
  element.setAttribute('aria-label', text(element.dataset.label));
}

// --- The page -------------------------------------------------------------------

const canvas = document.getElementById('grid');
const context = canvas.getContext('2d');
const side = document.getElementById('side');
const badge = document.getElementById('connection');
const statusLine = document.getElementById('status');
const playerList = document.getElementById('players');
const log = document.getElementById('log');
const joinForm = document.getElementById('join');
const joinButton = joinForm.querySelector('button');
const nameInput = document.getElementById('name');

// Okabe and Ito's palette, told apart with every common colour-vision
// deficiency, each with the text colour that reads on it. The label on each
// disc tells players apart as well.
const colors = [
  ['#0072b2', '#fff'],
  ['#e69f00', '#000'],
  ['#009e73', '#fff'],
  ['#cc79a7', '#000'],
  ['#56b4e9', '#000'],
  ['#d55e00', '#fff'],
  ['#f0e442', '#000'],
  ['#000000', '#fff'],
];
const players = new Map(); // id -> { id, name, x, y }
let map = null;
let seq = 0;
let myId = null;
let game = null;
let cell = 32;
let pendingStep = null; // an arrow pressed before the player is in the game
let attempts = 0; // reconnections in a row
let retryTimer = null;

function color(id) {
  return colors[id % colors.length];
}

function setState(state, status) {
  document.body.dataset.state = state;
  badge.textContent = text(`state_${state}`);
  statusLine.textContent = status;
  joinButton.textContent = text(state === 'ended' ? 'join_again' : 'rename');
}

// A line of the event log; the same refusal again and again is one line
// with a count.
function say(line, { fold = false } = {}) {
  const last = log.lastElementChild;
  if (fold && last?.dataset.text === line) {
    last.dataset.count = String(Number(last.dataset.count) + 1);
    last.textContent = line + text('times', { count: last.dataset.count });
  } else {
    const entry = document.createElement('div');
    entry.dataset.text = line;
    entry.dataset.count = '1';
    entry.textContent = line;
    log.append(entry);
  }
  log.scrollTop = log.scrollHeight;
}

// The label on each disc: the initial, or the first two letters when
// initials are shared, or the initial and the id when even those are.
function labels() {
  const result = new Map();
  const initial = (p) => (Array.from(p.name)[0] ?? '?').toUpperCase();
  const two = (p) => {
    const letters = Array.from(p.name);
    return (letters[0] ?? '?').toUpperCase() + (letters[1] ?? '').toLowerCase();
  };
  const all = [...players.values()];
  const count = (f, value) => all.filter((p) => f(p) === value).length;
  for (const p of all) {
    if (count(initial, initial(p)) === 1) {
      result.set(p.id, initial(p));
    } else if (count(two, two(p)) === 1) {
      result.set(p.id, two(p));
    } else {
      result.set(p.id, `${initial(p)}${p.id}`);
    }
  }
  return result;
}

// The cell size that fits the map in the room beside the side panel.
function fit() {
  if (map === null) {
    return;
  }
  const stacked = getComputedStyle(document.querySelector('main')).gridTemplateColumns.split(' ').length === 1;
  const room = stacked ? document.body.clientWidth : document.body.clientWidth - side.offsetWidth - 32;
  const height = Math.max(240, window.innerHeight - 140);
  cell = Math.max(10, Math.min(40, Math.floor(Math.min(room / map.width, height / map.height))));
  canvas.width = map.width * cell;
  canvas.height = map.height * cell;
  draw();
}

function draw() {
  if (map === null) {
    return;
  }
  context.clearRect(0, 0, canvas.width, canvas.height);
  for (let y = 0; y < map.height; y++) {
    const row = map.rows[y] ?? '';
    for (let x = 0; x < map.width; x++) {
      context.fillStyle = row[x] === '.' ? '#fbfaf7' : '#4a4e57';
      context.fillRect(x * cell, y * cell, cell, cell);
      context.strokeStyle = '#e2e0da';
      context.strokeRect(x * cell + 0.5, y * cell + 0.5, cell - 1, cell - 1);
    }
  }
  const label = labels();
  for (const p of players.values()) {
    const [fill, ink] = color(p.id);
    const cx = p.x * cell + cell / 2;
    const cy = p.y * cell + cell / 2;
    context.beginPath();
    context.arc(cx, cy, cell * 0.4, 0, 2 * Math.PI);
    context.fillStyle = fill;
    context.fill();
    if (p.id === myId) {
      context.lineWidth = Math.max(2, cell / 10);
      context.strokeStyle = '#111';
      context.stroke();
      context.lineWidth = 1;
    }
    const name = label.get(p.id);
    context.fillStyle = ink;
    context.font = `bold ${Math.round(cell * (name.length > 1 ? 0.32 : 0.42))}px system-ui, sans-serif`;
    context.textAlign = 'center';
    context.textBaseline = 'middle';
    context.fillText(name, cx, cy + 1);
  }
  playerList.replaceChildren(
    ...[...players.values()].map((p) => {
      const [fill, ink] = color(p.id);
      const item = document.createElement('li');
      item.dataset.id = p.id;
      item.dataset.x = p.x;
      item.dataset.y = p.y;
      item.dataset.label = label.get(p.id);
      item.dataset.color = fill;
      item.className = p.id === myId ? 'me' : '';
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = fill;
      swatch.style.color = ink;
      swatch.textContent = label.get(p.id);
      item.append(swatch, `${p.name} (${p.x}, ${p.y})${p.id === myId ? text('you') : ''}`);
      return item;
    }),
  );
}

function apply(resource, event) {
  if (typeof event?.seq !== 'number' || event.seq <= seq) {
    return; // already in the state read, or not a game event
  }
  seq = event.seq;
  if (resource === 'joined') {
    players.set(event.id, { id: event.id, name: event.name, x: event.x, y: event.y });
    say(text('joined', event));
  } else if (resource === 'moved') {
    const p = players.get(event.id);
    if (p !== undefined) {
      p.x = event.x;
      p.y = event.y;
      say(text('moved', { ...event, name: p.name }));
    }
  } else if (resource === 'left') {
    const p = players.get(event.id);
    players.delete(event.id);
    say(text('left', { ...event, name: p?.name ?? event.id }));
  }
  draw();
}

function defaultName() {
  try {
    const saved = localStorage.getItem('grid_game.name');
    if (saved) {
      return saved;
    }
  } catch {
    // no storage (a private window): a new name each time
  }
  return `web-${Math.floor(Math.random() * 1000)}`;
}

function keepName(name) {
  try {
    localStorage.setItem('grid_game.name', name);
  } catch {
    // not kept: the name is asked again next time
  }
}

async function join() {
  const name = nameInput.value.trim();
  setState('connecting', text('joining', { name }));
  try {
    const me = await game.post('join', { name });
    myId = me.id;
    keepName(me.name);
    apply('joined', me);
    attempts = 0;
    setState('joined', text('playing', me));
    document.body.dataset.player = me.id;
    if (document.activeElement !== nameInput) {
      canvas.focus();
    }
    draw();
    if (pendingStep !== null) {
      const step = pendingStep;
      pendingStep = null;
      move(step);
    }
  } catch (e) {
    if (e.kind === 'error_reply') {
      setState('refused', text('refused', { message: e.data?.message ?? e.message }));
    }
    // A connection that ended meanwhile says so through its close event.
  }
}

// Connects, reads the map and the state, and joins. Whatever the previous
// connection showed is dropped: the new state is the truth.
async function start() {
  clearTimeout(retryTimer);
  retryTimer = null;
  setState(attempts > 0 ? 'reconnecting' : 'connecting', statusLine.textContent || text('connecting'));
  let connection;
  try {
    connection = await connect();
  } catch {
    lost(1006); // no connection at all: as a connection lost
    return;
  }
  game = connection;
  myId = null;
  delete document.body.dataset.player;
  const early = [];
  let ready = false;
  connection.addEventListener('notification', (e) => {
    if (e.method !== 'POST' || game !== connection) {
      return;
    }
    if (ready) {
      apply(e.resource, e.data);
    } else {
      early.push(e);
    }
  });
  connection.addEventListener('close', (e) => {
    if (game !== connection) {
      return; // a connection given up on purpose (a new name)
    }
    game = null;
    myId = null;
    players.clear();
    draw();
    if (e.code === 1001) {
      setState('ended', text('ended'));
    } else {
      lost(e.code);
    }
  });
  try {
    map = await connection.get('map');
    const state = await connection.get('state');
    players.clear();
    seq = state.seq;
    for (const p of state.players) {
      players.set(p.id, p);
    }
  } catch {
    return; // the close event tells what happened
  }
  ready = true;
  for (const e of early) {
    apply(e.resource, e.data);
  }
  fit();
  await join();
}

// A lost connection (or none at all): tried again after 0.5 s, then twice
// as long each time, up to 10 s.
function lost(code) {
  attempts += 1;
  const delay = Math.min(10000, 500 * 2 ** (attempts - 1));
  setState('reconnecting', text('lost', { code, seconds: (delay / 1000).toFixed(1), attempt: attempts }));
  retryTimer = setTimeout(start, delay);
}

function move(step) {
  game
    .post('move', { dx: step[0], dy: step[1] })
    .then((moved) => apply('moved', moved))
    .catch((e) => {
      if (e.kind === 'error_reply') {
        say(text('move_refused', { message: e.data?.message ?? e.message }), { fold: true });
      }
    });
}

joinForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const name = nameInput.value.trim();
  if (name === '') {
    return;
  }
  keepName(name);
  canvas.focus();
  if (document.body.dataset.state === 'refused' && game !== null) {
    join();
    return;
  }
  // A new name is a new player: the game has no renaming, so this one
  // leaves and the page joins again.
  const previous = game;
  game = null;
  previous?.close();
  attempts = 0;
  statusLine.textContent = '';
  start();
});

const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

// From the first moment: an arrow pressed before the player is in the game
// is played as soon as it is.
document.addEventListener('keydown', (event) => {
  const step = steps[event.key];
  if (step === undefined || event.target === nameInput) {
    return;
  }
  event.preventDefault();
  if (game === null || myId === null) {
    pendingStep = step;
    return;
  }
  move(step);
});

window.addEventListener('resize', fit);

nameInput.value = defaultName();
canvas.focus();
start();
