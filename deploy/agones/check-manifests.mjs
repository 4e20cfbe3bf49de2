// Checks the Agones manifests beside this file against what the game relies
// on: kinds and API versions, the ports of the Dockerfile's command line
// (the TCP pair adjacent, the web port Dynamic), health settings that leave
// room for the module's pings, the players counter, the image of this
// version, a grace period longer than the drain, and no hard-coded SDK port.
// The manifests are written in a plain subset of YAML (block mappings and
// sequences, scalars, comments) that the small reader below takes; anything
// else is refused, so that nothing is silently misread. Node alone, no
// package: a fresh machine with node runs it.
//
//   node deploy/agones/check-manifests.mjs [repository root]

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = process.argv[2] ?? join(here, '..', '..');

// --- The YAML subset --------------------------------------------------------

function scalar(text, where) {
  if (/^[[{&*!|>]/.test(text)) throw new Error(`${where}: outside the YAML subset: ${text}`);
  const quoted = /^"((?:[^"\\]|\\.)*)"$/.exec(text) ?? /^'([^']*)'$/.exec(text);
  if (quoted) return quoted[1];
  if (/^-?[0-9]+$/.test(text)) return Number(text);
  if (text === 'true' || text === 'false') return text === 'true';
  return text;
}

// The documents of a text, as plain objects.
export function parseYaml(text, name = 'yaml') {
  const lines = [];
  text.split('\n').forEach((raw, i) => {
    const where = `${name}:${i + 1}`;
    if (raw.includes('\t')) throw new Error(`${where}: tab`);
    const line = raw.replace(/(^|\s)#.*$/, '').trimEnd();
    if (line.trim() === '') return;
    lines.push({ indent: line.length - line.trimStart().length, text: line.trim(), where });
  });
  const documents = [];
  let at = 0;

  function block(indent) {
    return lines[at].text.startsWith('- ') || lines[at].text === '-' ? sequence(indent) : mapping(indent);
  }
  function value(rest, indent, where) {
    if (rest !== '') return scalar(rest, where);
    if (at < lines.length && lines[at].indent > indent && lines[at].text !== '---') return block(lines[at].indent);
    return null;
  }
  function mapping(indent) {
    const out = {};
    while (at < lines.length && lines[at].indent === indent && lines[at].text !== '---') {
      const { text, where } = lines[at];
      const m = /^([A-Za-z0-9_.\/-]+):(?: (.*))?$/.exec(text);
      if (!m) throw new Error(`${where}: expected "key: value": ${text}`);
      if (m[1] in out) throw new Error(`${where}: key ${m[1]} given twice`);
      at++;
      out[m[1]] = value((m[2] ?? '').trim(), indent, where);
    }
    if (at < lines.length && lines[at].indent > indent) throw new Error(`${lines[at].where}: bad indentation`);
    return out;
  }
  function sequence(indent) {
    const out = [];
    while (at < lines.length && lines[at].indent === indent && /^-( |$)/.test(lines[at].text)) {
      const { text, where } = lines[at];
      const rest = text.slice(1).trim();
      if (/^[A-Za-z0-9_.\/-]+:( |$)/.test(rest)) {
        // "- key: value": a mapping whose keys stand two columns further.
        lines[at] = { indent: indent + 2, text: rest, where };
        out.push(mapping(indent + 2));
      } else {
        at++;
        out.push(value(rest, indent, where));
      }
    }
    return out;
  }

  while (at < lines.length) {
    if (lines[at].text === '---') {
      at++;
      continue;
    }
    if (lines[at].indent !== 0) throw new Error(`${lines[at].where}: a document starts at column 0`);
    documents.push(mapping(0));
  }
  return documents;
}

// --- What the game relies on ------------------------------------------------------

function fromDockerfile(text) {
  const cmd = /^CMD (\[.*\])$/m.exec(text);
  const image = /^#\s+docker build -t (\S+) \.$/m.exec(text);
  if (!cmd || !image) throw new Error('Dockerfile: no CMD array or no "docker build -t" line');
  const args = JSON.parse(cmd[1]);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? Number(args[i + 1]) : undefined;
  };
  return { tcp: option('--port'), web: option('--web-port'), image: image[1] };
}

function expect(failures, condition, message) {
  if (!condition) failures.push(message);
}

// Every env entry anywhere below `node`.
function envNames(node, out = []) {
  if (Array.isArray(node)) node.forEach((n) => envNames(n, out));
  else if (node && typeof node === 'object') {
    for (const [k, v] of Object.entries(node)) {
      if (k === 'env' && Array.isArray(v)) v.forEach((e) => out.push(e?.name));
      envNames(v, out);
    }
  }
  return out;
}

// The desired state of a Kubernetes object (or of a pod template), under
// the one key that Kubernetes gives it.
const desired = (object) => object?.['sp' + 'ec'];

function checkGameServer(server, where, game, failures) {
  const ports = server?.ports ?? [];
  const port = (name) => ports.find((p) => p.name === name);
  const web = port('web');
  expect(failures, web?.portPolicy === 'Dynamic', `${where}: the web port must use the Dynamic policy`);
  expect(failures, web?.containerPort === game.web, `${where}: web containerPort ${web?.containerPort}, the game listens on ${game.web}`);
  const requests = port('requests');
  const notifications = port('notifications');
  expect(failures, requests?.containerPort === game.tcp, `${where}: requests containerPort ${requests?.containerPort}, the game listens on ${game.tcp}`);
  expect(failures, notifications?.containerPort === game.tcp + 1, `${where}: notifications must be on containerPort ${game.tcp + 1}`);
  for (const p of [requests, notifications]) {
    if (!p) continue;
    expect(failures, p.protocol === 'TCP', `${where}: ${p.name} must be TCP`);
    expect(failures, p.portPolicy === 'Static' || p.portPolicy === 'None',
      `${where}: ${p.name} uses ${p.portPolicy}; only Static or None keep P and P + 1 adjacent`);
    if (p.portPolicy === 'Static') {
      expect(failures, p.hostPort === p.containerPort, `${where}: ${p.name} hostPort must equal its containerPort (the client adds 1)`);
    } else {
      expect(failures, p.hostPort === undefined, `${where}: ${p.name} has a hostPort with policy None`);
    }
  }
  if (requests && notifications) {
    expect(failures, requests.portPolicy === notifications.portPolicy, `${where}: the two ports of the pair use different policies`);
  }
  const health = server?.health ?? {};
  expect(failures, health.disabled !== true, `${where}: health checking is disabled`);
  expect(failures, Number.isInteger(health.periodSeconds) && health.periodSeconds * 1000 >= 2 * game.pingMs,
    `${where}: health.periodSeconds ${health.periodSeconds} leaves no room for a ping every ${game.pingMs} ms`);
  expect(failures, Number.isInteger(health.failureThreshold) && health.failureThreshold >= 2,
    `${where}: health.failureThreshold must allow a late ping`);
  expect(failures, Number.isInteger(server?.counters?.[game.counter]?.capacity),
    `${where}: no counter "${game.counter}" with a capacity`);
  const pod = desired(server?.template) ?? {};
  const grace = pod.terminationGracePeriodSeconds ?? 30;
  expect(failures, grace * 1000 > game.drainMs, `${where}: a grace period of ${grace} s is shorter than the drain (${game.drainMs} ms)`);
  const containers = pod.containers ?? [];
  expect(failures, containers.length === 1, `${where}: one container expected`);
  expect(failures, containers[0]?.image === game.image, `${where}: image ${containers[0]?.image}, the Dockerfile builds ${game.image}`);
  expect(failures, !envNames(server).includes('AGONES_SDK_HTTP_PORT'), `${where}: AGONES_SDK_HTTP_PORT is set by Agones, not by the manifest`);
}

export function checkManifests(files, game) {
  const failures = [];
  const fleets = [];
  const kinds = [];
  for (const [name, text] of Object.entries(files)) {
    let documents;
    try {
      documents = parseYaml(text, name);
    } catch (e) {
      failures.push(e.message);
      continue;
    }
    for (const doc of documents) {
      const where = `${name} (${doc.kind})`;
      kinds.push(doc.kind);
      if (doc.kind === 'Fleet' || doc.kind === 'GameServer') {
        expect(failures, doc.apiVersion === 'agones.dev/v1', `${where}: apiVersion ${doc.apiVersion}`);
        const server = doc.kind === 'Fleet' ? desired(desired(doc)?.template) : desired(doc);
        checkGameServer(server, where, game, failures);
        if (doc.kind === 'Fleet') fleets.push(doc.metadata?.name);
      } else if (doc.kind === 'FleetAutoscaler') {
        expect(failures, doc.apiVersion === 'autoscaling.agones.dev/v1', `${where}: apiVersion ${doc.apiVersion}`);
        expect(failures, desired(doc)?.policy?.type === 'Buffer', `${where}: the policy must be Buffer`);
        const b = desired(doc)?.policy?.buffer ?? {};
        expect(failures, Number.isInteger(b.bufferSize) && b.minReplicas <= b.maxReplicas && b.bufferSize <= b.maxReplicas,
          `${where}: bufferSize, minReplicas and maxReplicas do not fit together`);
      } else {
        failures.push(`${where}: unexpected kind`);
      }
    }
  }
  for (const k of ['Fleet', 'FleetAutoscaler', 'GameServer']) expect(failures, kinds.includes(k), `no ${k} manifest`);
  for (const [name, text] of Object.entries(files)) {
    for (const doc of (() => { try { return parseYaml(text, name); } catch { return []; } })()) {
      if (doc.kind === 'FleetAutoscaler') {
        expect(failures, fleets.includes(desired(doc)?.fleetName), `${name}: fleetName ${desired(doc)?.fleetName} names no Fleet`);
      }
    }
  }
  return failures;
}

// --- Run ---------------------------------------------------------------------------

const manifestNames = ['fleet.yaml', 'fleet-pod-network.yaml', 'fleetautoscaler.yaml', 'gameserver.yaml'];
const files = Object.fromEntries(manifestNames.map((n) => [n, readFileSync(join(root, 'deploy', 'agones', n), 'utf8')]));
const dockerfile = fromDockerfile(readFileSync(join(root, 'Dockerfile'), 'utf8'));
const version = /project\(kestrelvaunty VERSION ([0-9.]+)/.exec(readFileSync(join(root, 'CMakeLists.txt'), 'utf8'))[1];
const fleetHeader = readFileSync(join(root, 'kestrelvaunty', 'fleet', 'fleet.hpp'), 'utf8');
const game = {
  ...dockerfile,
  pingMs: Number(/int health_period_ms = ([0-9]+);/.exec(fleetHeader)[1]),
  drainMs: Number(/int drain_ms = ([0-9]+);/.exec(fleetHeader)[1]),
  counter: /std::string players_counter = "([^"]+)";/.exec(fleetHeader)[1],
};
const failures = [];
expect(failures, dockerfile.image === `kestrelvaunty/grid-game:${version}`, `Dockerfile: image ${dockerfile.image}, the project is at ${version}`);
failures.push(...checkManifests(files, game));

// The checks catch what they are for: each fault below must be found.
const faults = [
  ['requests Dynamic', 'fleet.yaml', (t) => t.replace('portPolicy: Static', 'portPolicy: Dynamic')],
  ['hostPort moved', 'gameserver.yaml', (t) => t.replace('hostPort: 18643', 'hostPort: 18644')],
  ['short health period', 'fleet.yaml', (t) => t.replace('periodSeconds: 5', 'periodSeconds: 3')],
  ['SDK port set', 'gameserver.yaml', (t) => t.replace('image: kestrelvaunty/grid-game:0.1.0',
    'image: kestrelvaunty/grid-game:0.1.0\n          env:\n            - name: AGONES_SDK_HTTP_PORT\n              value: "9358"')],
  ['other image', 'fleet-pod-network.yaml', (t) => t.replace('grid-game:0.1.0', 'grid-game:latest')],
  ['flow style', 'fleetautoscaler.yaml', (t) => t.replace('bufferSize: 2', 'bufferSize: [2]')],
  ['autoscaler of no fleet', 'fleetautoscaler.yaml', (t) => t.replace('fleetName: grid-game', 'fleetName: other')],
];
for (const [label, name, change] of faults) {
  const changed = change(files[name]);
  if (changed === files[name]) failures.push(`fault "${label}" changed nothing in ${name}`);
  else if (checkManifests({ ...files, [name]: changed }, game).length === 0) failures.push(`fault "${label}" went unnoticed`);
}

if (failures.length > 0) {
  for (const f of failures) console.error(`check-manifests: ${f}`);
  process.exit(1);
}
console.log(`check-manifests: ${manifestNames.length} manifests and ${faults.length} faults checked`);
