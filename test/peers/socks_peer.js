// A SOCKS5 client from the npm package socks: opens one CONNECT through the proxy, sends a
// payload, half-closes, and prints what came back as one JSON line.
//   node socks_peer.js <proxy-port> <dest-host> <dest-port> <payload> [user password]
'use strict';
const { SocksClient } = require('socks');

const [proxyPort, destHost, destPort, payload, user, password] = process.argv.slice(2);

async function main() {
  const proxy = { host: '127.0.0.1', port: Number(proxyPort), type: 5 };
  if (user !== undefined) {
    proxy.userId = user;
    proxy.password = password;
  }
  const { socket } = await SocksClient.createConnection({
    proxy,
    command: 'connect',
    destination: { host: destHost, port: Number(destPort) },
    timeout: 10000,
  });
  const chunks = [];
  socket.on('data', (c) => chunks.push(c));
  await new Promise((resolve, reject) => {
    socket.on('end', resolve);
    socket.on('error', reject);
    socket.end(payload);
  });
  socket.destroy();
  return Buffer.concat(chunks).toString();
}

main().then(
  (answer) => console.log(JSON.stringify({ answer })),
  (err) => console.log(JSON.stringify({ error: String(err && err.message ? err.message : err) })),
);
