// The grid_game page: draws the map and the players from GET map, GET state
// and the notifications, and moves its own player with the arrow keys. Each
// notification carries "seq", the game's event number, so events already
// contained in the state that was read are skipped.

import { connect } from './kestrelvaunty.js';

const canvas = document.getElementById('grid');
const context = canvas.getContext('2d');
const statusLine = document.getElementById('status');
const playerList = document.getElementById('players');
const log = document.getElementById('log');
const joinForm = document.getElementById('join');
const nameInput = document.getElementById('name');

const colors = ['#d1495b', '#00798c', '#edae49', '#66a182', '#8e6c8a', '#30638e', '#e07a5f', '#3d405b'];
const players = new Map(); // id -> { id, name, x, y }
let map = null;
let seq = 0;
let myId = null;
let game = null;
let cell = 32;

function color(id) {
  return colors[id % colors.length];
}

function say(text) {
  const line = document.createElement('div');
  line.textContent = text;
  log.append(line);
  log.scrollTop = log.scrollHeight;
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
  for (const p of players.values()) {
    const cx = p.x * cell + cell / 2;
    const cy = p.y * cell + cell / 2;
    context.beginPath();
    context.arc(cx, cy, cell * 0.36, 0, 2 * Math.PI);
    context.fillStyle = color(p.id);
    context.fill();
    if (p.id === myId) {
      context.lineWidth = 3;
      context.strokeStyle = '#111';
      context.stroke();
      context.lineWidth = 1;
    }
    context.fillStyle = '#fff';
    context.font = `bold ${Math.round(cell * 0.4)}px system-ui, sans-serif`;
    context.textAlign = 'center';
    context.textBaseline = 'middle';
    context.fillText(p.name.slice(0, 1).toUpperCase(), cx, cy + 1);
  }
  playerList.replaceChildren(
    ...[...players.values()].map((p) => {
      const item = document.createElement('li');
      item.dataset.id = p.id;
      item.dataset.x = p.x;
      item.dataset.y = p.y;
      item.className = p.id === myId ? 'me' : '';
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = color(p.id);
      item.append(swatch, `${p.name} (${p.x}, ${p.y})${p.id === myId ? ' — vous' : ''}`);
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
    say(`#${event.seq} ${event.name} rejoint la partie en (${event.x}, ${event.y})`);
  } else if (resource === 'moved') {
    const p = players.get(event.id);
    if (p !== undefined) {
      p.x = event.x;
      p.y = event.y;
      say(`#${event.seq} ${p.name} va en (${event.x}, ${event.y})`);
    }
  } else if (resource === 'left') {
    const p = players.get(event.id);
    players.delete(event.id);
    say(`#${event.seq} ${p?.name ?? event.id} quitte la partie`);
  }
  draw();
}

async function start() {
  try {
    game = await connect();
  } catch (e) {
    statusLine.textContent = `Connexion impossible : ${e.message}`;
    return;
  }
  const early = [];
  let ready = false;
  game.addEventListener('notification', (e) => {
    if (e.method !== 'POST') {
      return;
    }
    if (ready) {
      apply(e.resource, e.data);
    } else {
      early.push(e);
    }
  });
  game.addEventListener('close', (e) => {
    statusLine.textContent = `Connexion fermée (${e.code})`;
    document.body.dataset.state = 'closed';
  });
  map = await game.get('map');
  cell = Math.max(12, Math.min(40, Math.floor(560 / Math.max(map.width, map.height))));
  canvas.width = map.width * cell;
  canvas.height = map.height * cell;
  const state = await game.get('state');
  seq = state.seq;
  for (const p of state.players) {
    players.set(p.id, p);
  }
  ready = true;
  for (const e of early) {
    apply(e.resource, e.data);
  }
  draw();
  statusLine.textContent = 'Connecté : choisissez un nom et rejoignez la partie.';
  nameInput.value = `web-${Math.floor(Math.random() * 1000)}`;
  document.body.dataset.state = 'connected';
}

joinForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (game === null || myId !== null) {
    return;
  }
  try {
    const me = await game.post('join', { name: nameInput.value });
    myId = me.id;
    apply('joined', me);
    statusLine.textContent = `Vous jouez : ${me.name}, joueur ${me.id}.`;
    document.body.dataset.state = 'joined';
    document.body.dataset.player = me.id;
    canvas.focus();
    draw();
  } catch (e) {
    statusLine.textContent = `Refusé : ${e.data?.message ?? e.message}`;
  }
});

const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

document.addEventListener('keydown', async (event) => {
  const step = steps[event.key];
  if (step === undefined || game === null || myId === null || event.target === nameInput) {
    return;
  }
  event.preventDefault();
  try {
    const moved = await game.post('move', { dx: step[0], dy: step[1] });
    apply('moved', moved);
  } catch (e) {
    say(`déplacement refusé : ${e.data?.message ?? e.message}`);
  }
});

start();
