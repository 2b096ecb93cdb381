// A WebSocket echo on loopback and a client of it that goes the long way round, both from the
// npm package ws. The server listens on 127.0.0.1:<listen-port> and answers each message with
// "echo: " and the message (binary ones byte for byte); the client connects to <url> (a wss://
// name, resolved to 127.0.0.1, verified against <ca-file>), sends <count> messages of growing
// size and one binary message, checks every echo in order, and closes with 1000. One JSON line
// tells what happened: {"ok":true,...} and exit 0, or {"error":...} and exit 1. With
// <user:password> the client sends them as basic credentials.
//   node ws_echo_peer.js <listen-port> <url> <ca-file> <count> [user:password]
'use strict';
const fs = require('fs');
const { WebSocket, WebSocketServer } = require('ws');

const [listenPort, url, caFile, countText, credentials] = process.argv.slice(2);
const count = Number(countText);

// The message i: a text whose size grows by powers of four, so that the last ones span many
// frames and TLS records on the way.
function message(i) {
  const size = Math.min(4 ** i, 256 * 1024);
  return `#${i}:` + 'abcdefghijklmnopqrstuvwxyz'.repeat(Math.ceil(size / 26)).slice(0, size);
}

function serve() {
  return new Promise((resolve, reject) => {
    const seen = [];
    const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(listenPort) });
    wss.on('connection', (socket, req) => {
      seen.push({
        path: req.url,
        forwardedHost: req.headers['x-forwarded-host'] || '',
        forwardedUser: req.headers['x-forwarded-user'] || '',
      });
      socket.on('message', (data, isBinary) => {
        socket.send(isBinary ? data : 'echo: ' + data.toString(), { binary: isBinary });
      });
    });
    wss.on('listening', () => resolve({ wss, seen }));
    wss.on('error', reject);
  });
}

// Every name is 127.0.0.1, in either form of the resolver's callback.
function lookup(hostname, options, callback) {
  if (options && options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

function talk() {
  return new Promise((resolve, reject) => {
    const options = { ca: fs.readFileSync(caFile), lookup, handshakeTimeout: 10000 };
    if (credentials) options.auth = credentials;
    const ws = new WebSocket(url, options);
    const binary = Buffer.from(Array.from({ length: 1024 }, (_, i) => i % 256));
    const expected = [];
    for (let i = 0; i < count; i++) expected.push({ binary: false, data: Buffer.from('echo: ' + message(i)) });
    expected.push({ binary: true, data: binary });
    let received = 0;
    ws.on('open', () => {
      for (let i = 0; i < count; i++) ws.send(message(i));
      ws.send(binary, { binary: true });
    });
    ws.on('message', (data, isBinary) => {
      const want = expected[received];
      if (!want || want.binary !== isBinary || !want.data.equals(Buffer.from(data))) {
        reject(new Error(`echo ${received} differs (${Buffer.from(data).length} bytes, binary ${isBinary})`));
        ws.terminate();
        return;
      }
      received++;
      if (received === expected.length) ws.close(1000, 'done');
    });
    ws.on('close', (code) => {
      if (received !== expected.length) reject(new Error(`closed with ${code} after ${received} echoes`));
      else resolve({ echoes: received, closeCode: code });
    });
    ws.on('unexpected-response', (req, res) => reject(new Error(`answered ${res.statusCode} instead of 101`)));
    ws.on('error', reject);
  });
}

async function main() {
  const { wss, seen } = await serve();
  try {
    const result = await talk();
    return { ok: true, ...result, seen };
  } finally {
    wss.close();
  }
}

const guard = setTimeout(() => {
  console.log(JSON.stringify({ error: 'no end within 30 s' }));
  process.exit(1);
}, 30000);

main().then(
  (result) => {
    clearTimeout(guard);
    console.log(JSON.stringify(result));
    process.exit(0);
  },
  (err) => {
    clearTimeout(guard);
    console.log(JSON.stringify({ error: String(err && err.message ? err.message : err) }));
    process.exit(1);
  },
);
