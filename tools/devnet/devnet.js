#!/usr/bin/env node
// Local Ulvo network: N anvil nodes on loopback, each with the registry and
// zone contracts deployed identically and seeded from a JSON description.
//
//   node devnet.js start [--nodes N] [--seed FILE | --seed-json TEXT]
//                        [--overlay INDEX=FILE|JSON]... [--ignore-stdin]
//       Starts the nodes, prints one JSON line
//         {"rpc":[urls],"registry":"0x..","zones":{"name":"0x.."},"accounts":[..]}
//       and runs until SIGTERM/SIGINT or until its standard input closes.
//       An overlay seed is applied after the common seed on node INDEX only, so
//       that node answers differently from the others.
//
//   node devnet.js seed --rpc URL[,URL..] --registry 0x.. (--seed FILE | --seed-json TEXT)
//       Applies a seed to running nodes (new zones, records, leases) and prints
//       one JSON line {"zones":{...}}.
//
// Seed description:
//   {
//     "zones": [ {"name": "tavro", "owner": 0, "lease": [0, 0],
//                 "records": {"www,A": "300,127.0.0.2", ".,A": "300,127.0.0.3"}} ],
//     "names": { "_443._tcp.site.tavro": {"TLSA": "300,3 1 1 <hex>"},
//                "site.tavro": {"A": "300,127.0.0.2", "AAAA": "300,::1"},
//                "alias.tavro": {"CNAME": "300,site.tavro"} }
//   }
// "records" use the on-chain key ("<relative name>,<TYPE>", "." for the zone
// itself); "names" are full names, placed in the longest zone they lie in.
// A null data removes the record. "owner" is the index of the default account
// that owns the zone contract (it alone may write its records).
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const here = __dirname;
const contractsDir = path.resolve(here, '../../contracts');
const stateDir = path.join(here, '.state');
const anvilBin = path.join(here, 'node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil');

// Selectors the readers use; no write function may collide with them.
const readSelectors = ['9061b923', 'c5341e15', '2af56ca7', 'd1a07053'];
const zoneListSelector = 'c5341e15';

function log(...args) {
  process.stderr.write(`devnet: ${args.join(' ')}\n`);
}

function fail(msg) {
  log(msg);
  process.exit(1);
}

// ---- compiling --------------------------------------------------------------

function compile() {
  const solc = require('solc');
  const sources = {};
  for (const f of fs.readdirSync(contractsDir).filter((f) => f.endsWith('.sol')).sort()) {
    sources[f] = { content: fs.readFileSync(path.join(contractsDir, f), 'utf8') };
  }
  const input = {
    language: 'Solidity',
    sources,
    settings: {
      optimizer: { enabled: true, runs: 200 },
      evmVersion: 'cancun',
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.methodIdentifiers'] } },
    },
  };
  const text = JSON.stringify(input);
  const key = crypto.createHash('sha256').update(solc.version()).update(text).digest('hex').slice(0, 16);
  const cacheFile = path.join(stateDir, `build-${key}.json`);
  try {
    return JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
  } catch {
    // not cached yet
  }
  const out = JSON.parse(solc.compile(text));
  const errors = (out.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) fail(`solc: ${errors.map((e) => e.formattedMessage).join('\n')}`);
  const art = {};
  for (const [name, file] of [['UlvoRegistry', 'UlvoRegistry.sol'], ['UlvoZone', 'UlvoZone.sol']]) {
    const c = out.contracts[file][name];
    for (const [sig, sel] of Object.entries(c.evm.methodIdentifiers)) {
      if (readSelectors.includes(sel)) fail(`${name}.${sig} collides with a reader selector ${sel}`);
    }
    art[name] = { bytecode: c.evm.bytecode.object, methods: c.evm.methodIdentifiers };
  }
  fs.mkdirSync(stateDir, { recursive: true });
  const tmp = `${cacheFile}.${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify(art));
  fs.renameSync(tmp, cacheFile);
  return art;
}

// ---- ABI (just what the write functions and the zone list need) -------------

function word(n) {
  return BigInt(n).toString(16).padStart(64, '0');
}

function padHex(hex) {
  return hex.padEnd(Math.ceil(hex.length / 64) * 64, '0');
}

// Encodes arguments given as [type, value] with type one of
// string, bytes, address, uint.
function encodeArgs(args) {
  let head = '';
  let tail = '';
  const headLen = 32 * args.length;
  for (const [type, value] of args) {
    if (type === 'string' || type === 'bytes') {
      const hex = Buffer.from(value, 'utf8').toString('hex');
      head += word(headLen + tail.length / 2);
      tail += word(hex.length / 2) + padHex(hex);
    } else if (type === 'address') {
      head += value.toLowerCase().replace(/^0x/, '').padStart(64, '0');
    } else {
      head += word(value);
    }
  }
  return head + tail;
}

function callData(artifact, signature, args) {
  const sel = artifact.methods[signature];
  if (!sel) throw new Error(`no function ${signature}`);
  return '0x' + sel + encodeArgs(args);
}

// (string[] names, address[] contracts) of the zone-list answer.
function decodeZoneList(hex) {
  const b = Buffer.from(hex.replace(/^0x/, ''), 'hex');
  const num = (at) => Number(b.readBigUInt64BE(at + 24));
  const names = [];
  const offNames = num(0);
  const count = num(offNames);
  const base = offNames + 32;
  for (let i = 0; i < count; i++) {
    const at = base + num(base + 32 * i);
    names.push(b.subarray(at + 32, at + 32 + num(at)).toString('utf8'));
  }
  const offAddrs = num(32);
  const addrs = [];
  for (let i = 0; i < num(offAddrs); i++) {
    addrs.push('0x' + b.subarray(offAddrs + 32 + 32 * i + 12, offAddrs + 64 + 32 * i).toString('hex'));
  }
  return Object.fromEntries(names.map((n, i) => [n, addrs[i]]));
}

// ---- JSON-RPC ---------------------------------------------------------------

async function rpc(url, method, params = []) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

async function send(url, from, to, data) {
  const tx = { from, data, gas: '0x1c9c380' };
  if (to) tx.to = to;
  const hash = await rpc(url, 'eth_sendTransaction', [tx]);
  for (let i = 0; i < 200; i++) {
    const r = await rpc(url, 'eth_getTransactionReceipt', [hash]);
    if (r) {
      if (r.status !== '0x1') throw new Error(`transaction ${hash} to ${to || 'create'} reverted`);
      return r;
    }
    await new Promise((ok) => setTimeout(ok, 25));
  }
  throw new Error(`transaction ${hash} was not mined`);
}

// EIP-55 mixed-case form, using the node's own keccak256.
async function checksum(url, addr) {
  const lower = addr.toLowerCase().replace(/^0x/, '');
  const hash = (await rpc(url, 'web3_sha3', ['0x' + Buffer.from(lower, 'utf8').toString('hex')])).slice(2);
  let out = '0x';
  for (let i = 0; i < 40; i++) out += parseInt(hash[i], 16) >= 8 ? lower[i].toUpperCase() : lower[i];
  return out;
}

// ---- seeding ----------------------------------------------------------------

function readSeed(opts) {
  if (opts['seed-json'] !== undefined) return JSON.parse(opts['seed-json']);
  if (opts.seed !== undefined) return JSON.parse(fs.readFileSync(opts.seed, 'utf8'));
  return {};
}

function readSeedArg(text) {
  return text.trim().startsWith('{') ? JSON.parse(text) : JSON.parse(fs.readFileSync(text, 'utf8'));
}

// Turns a seed into writes: zone → {owner, lease, records: Map key → data|null}.
// Names may also lie in zones the chain already has (`known`).
function planSeed(seed, known) {
  const zones = new Map();
  for (const name of known) zones.set(name, { records: new Map() });
  for (const z of seed.zones || []) {
    if (!z.name) throw new Error('a zone without a name');
    zones.set(z.name, { owner: z.owner, lease: z.lease, records: new Map(Object.entries(z.records || {})) });
  }
  for (const [full, types] of Object.entries(seed.names || {})) {
    let zone = null;
    for (const name of zones.keys()) {
      if ((full === name || full.endsWith('.' + name)) && (!zone || name.length > zone.length)) zone = name;
    }
    if (!zone) throw new Error(`${full} lies in no zone`);
    const rel = full === zone ? '.' : full.slice(0, full.length - zone.length - 1);
    for (const [type, data] of Object.entries(types)) zones.get(zone).records.set(`${rel},${type}`, data);
  }
  return zones;
}

async function applySeed(url, art, registry, seed) {
  const accounts = await rpc(url, 'eth_accounts');
  const existing = decodeZoneList(await rpc(url, 'eth_call', [{ to: registry, data: '0x' + zoneListSelector }, 'latest']));
  const zoneAddrs = { ...existing };
  for (const [name, z] of planSeed(seed, Object.keys(existing))) {
    if (!zoneAddrs[name]) {
      const owner = accounts[z.owner || 0];
      if (!owner) throw new Error(`zone ${name}: no account ${z.owner}`);
      const ctor = art.UlvoZone.bytecode + encodeArgs([['string', name], ['address', owner]]);
      const r = await send(url, accounts[0], null, '0x' + ctor);
      zoneAddrs[name] = r.contractAddress.toLowerCase();
      await send(url, accounts[0], registry, callData(art.UlvoRegistry, 'setZone(string,address)', [['string', name], ['address', r.contractAddress]]));
    }
    if (z.lease) {
      await send(url, accounts[0], registry, callData(art.UlvoRegistry, 'setLease(string,uint64,uint64)', [['string', name], ['uint', z.lease[0]], ['uint', z.lease[1]]]));
    }
    if (!z.records.size) continue;
    // Records are written by whoever owns the zone contract now.
    const ownerWord = await rpc(url, 'eth_call', [{ to: zoneAddrs[name], data: callData(art.UlvoZone, 'owner()', []) }, 'latest']);
    const owner = '0x' + ownerWord.slice(-40);
    for (const [key, data] of z.records) {
      const call = data === null
        ? callData(art.UlvoZone, 'removeRecord(string)', [['string', key]])
        : callData(art.UlvoZone, 'setRecord(string,bytes)', [['string', key], ['bytes', String(data)]]);
      await send(url, owner, zoneAddrs[name], call);
    }
  }
  const out = {};
  for (const [n, a] of Object.entries(zoneAddrs)) out[n] = await checksum(url, a);
  return out;
}

// ---- nodes ------------------------------------------------------------------

const children = new Set();

function startAnvil() {
  return new Promise((resolve, reject) => {
    const child = spawn(anvilBin, ['--host', '127.0.0.1', '--port', '0', '--accounts', '4', '--gas-price', '0', '--base-fee', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.add(child);
    let out = '';
    const timer = setTimeout(() => reject(new Error('anvil did not start within 30 s')), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /Listening on (127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        out = '';
        child.stdout.removeAllListeners('data');
        child.stdout.resume();
        resolve(`http://${m[1]}`);
      }
    });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    child.on('exit', (code, signal) => {
      children.delete(child);
      clearTimeout(timer);
      reject(new Error(`anvil exited (${code ?? signal}) before it listened`));
    });
  });
}

let stopping = false;
function stopAll(code) {
  if (stopping) return;
  stopping = true;
  for (const c of children) c.kill('SIGTERM');
  const deadline = setTimeout(() => {
    for (const c of children) c.kill('SIGKILL');
    process.exit(code);
  }, 3000);
  const check = setInterval(() => {
    if (children.size === 0) {
      clearInterval(check);
      clearTimeout(deadline);
      process.exit(code);
    }
  }, 20);
}

// ---- commands ---------------------------------------------------------------

function parseArgs(argv) {
  const opts = { overlay: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) fail(`unexpected argument ${a}`);
    const name = a.slice(2);
    if (name === 'ignore-stdin') {
      opts[name] = true;
      continue;
    }
    const value = argv[++i];
    if (value === undefined) fail(`${a} needs a value`);
    if (name === 'overlay') opts.overlay.push(value);
    else opts[name] = value;
  }
  return opts;
}

async function cmdStart(opts) {
  process.on('SIGTERM', () => stopAll(0));
  process.on('SIGINT', () => stopAll(0));
  if (!opts['ignore-stdin']) {
    process.stdin.on('end', () => stopAll(0));
    process.stdin.on('error', () => stopAll(0));
    process.stdin.resume();
  }
  const n = Number(opts.nodes || 3);
  if (!(n >= 1 && n <= 16)) fail('--nodes must be between 1 and 16');
  const seed = readSeed(opts);
  const overlays = opts.overlay.map((o) => {
    const eq = o.indexOf('=');
    if (eq < 0) fail('--overlay wants INDEX=FILE or INDEX={json}');
    const index = Number(o.slice(0, eq));
    if (!(index >= 0 && index < n)) fail(`--overlay index ${index} is not a node`);
    return { index, seed: readSeedArg(o.slice(eq + 1)) };
  });
  const art = compile();
  const urls = await Promise.all(Array.from({ length: n }, startAnvil));
  const results = await Promise.all(urls.map(async (url, i) => {
    const accounts = await rpc(url, 'eth_accounts');
    const r = await send(url, accounts[0], null, '0x' + art.UlvoRegistry.bytecode);
    const registry = r.contractAddress.toLowerCase();
    let zones = await applySeed(url, art, registry, seed);
    for (const o of overlays.filter((o) => o.index === i)) zones = await applySeed(url, art, registry, o.seed);
    return { registry, zones, accounts };
  }));
  // Same account, same nonce, same bytecode: the registry address is the same
  // everywhere; anything else would make the nodes incomparable.
  if (new Set(results.map((r) => r.registry)).size !== 1) throw new Error('the nodes deployed the registry at different addresses');
  const line = {
    rpc: urls,
    registry: await checksum(urls[0], results[0].registry),
    zones: results[0].zones,
    accounts: results[0].accounts,
  };
  process.stdout.write(JSON.stringify(line) + '\n');
}

async function cmdSeed(opts) {
  if (!opts.rpc || !opts.registry) fail('seed needs --rpc and --registry');
  const art = compile();
  const seed = readSeed(opts);
  const urls = opts.rpc.split(',').filter(Boolean);
  const zones = await Promise.all(urls.map((u) => applySeed(u, art, opts.registry, seed)));
  process.stdout.write(JSON.stringify({ zones: zones[0] }) + '\n');
}

function checkInstall() {
  let solcFound = true;
  try {
    require.resolve('solc');
  } catch {
    solcFound = false;
  }
  if (!solcFound || !fs.existsSync(anvilBin)) fail('anvil or solc is missing: run scripts/setup (npm install in tools/devnet)');
}

async function main() {
  checkInstall();
  const [cmd = 'start', ...rest] = process.argv.slice(2);
  const opts = parseArgs(rest);
  if (cmd === 'start') return cmdStart(opts);
  if (cmd === 'seed') return cmdSeed(opts);
  if (cmd === 'compile') {
    compile();
    return;
  }
  fail(`unknown command ${cmd} (start, seed, compile)`);
}

main().catch((err) => {
  if (stopping) return;
  log(err.message);
  if (children.size) stopAll(1);
  else process.exit(1);
});
