// A WebSocket echo server and a client of it that goes through the proxy at argv[2]
// (host:port); the client names the server's port in X-Test-Port. Prints one line per step.
const path = require('path');
const repo = path.resolve(__dirname, '../../../..');
const WebSocket = require(path.join(repo, 'test/peers/node_modules/ws'));

const proxy = process.argv[2];
const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 });
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
server.on('listening', () => {
  const big = Buffer.alloc(1 << 20);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 12)) & 255;
  const out = [];
  const ws = new WebSocket(`ws://${proxy}/chat`, { headers: { 'X-Test-Port': String(server.address().port) } });
  ws.on('open', () => ws.send('hello through the proxy'));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      out.push('text:' + data.toString());
      ws.send(big);
    } else {
      out.push('binary:' + data.length + ':' + (Buffer.compare(data, big) === 0 ? 'ok' : 'bad'));
      ws.close(1000, 'done');
    }
  });
  ws.on('close', (code, reason) => {
    out.push('closed:' + code + ':' + reason.toString());
    process.stdout.write(out.join('\n') + '\n');
    server.close();
    process.exit(0);
  });
  ws.on('error', (e) => {
    process.stdout.write('error:' + e.message + '\n');
    process.exit(1);
  });
});
