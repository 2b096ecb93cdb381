// A yamux-js peer for the multiplexer's interoperability tests. It connects to 127.0.0.1:PORT
// and runs a session there in the given role:
//
//   node yamux_peer.js server PORT
//     Accepts streams and echoes each: a stream starts with its length (4 bytes, big-endian),
//     and the bytes that follow are written back as they come. Prints "served N" when the
//     connection ends.
//   node yamux_peer.js client PORT STREAMS SIZE
//     Opens STREAMS streams; stream i sends its length (4 bytes, big-endian) and
//     Pattern(SIZE + i, i), then its FIN, and expects the pattern back. Prints "ok N". Then
//     opens a stream that sends "RST?..." and writes on until a write fails (the other side
//     resets it): "reset: write failed"; then opens one more after the other side's go-away:
//     "goaway: " and the session's error.
//
// yamux-js streams emit no 'end' when the other side's FIN arrives, so the peer never waits
// for one: lengths say where a stream's data ends. Its own FIN comes from close(), and goes out
// ahead of data that still waits for window: it closes only streams whose data fits the window.
//
// Pattern(n, seed)[i] = (i * 31 + seed + floor(i / 977)) mod 256, as the C++ test computes it.

const net = require('net');
const path = require('path');
const { Transform } = require('stream');
const { Client, Server } = require(path.join(__dirname, 'node_modules', 'yamux-js'));

const [role, portText, streamsText, sizeText] = process.argv.slice(2);
const port = Number(portText);
const config = { enableKeepAlive: false, logger: () => {} };
// A stream's end() only finishes the writable side locally; close() sends the FIN.

function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed + Math.floor(i / 977)) & 0xff;
  return b;
}

function fail(message) {
  process.stdout.write('FAIL ' + message + '\n');
  process.exit(1);
}

// A hard limit, so that a hung exchange fails instead of holding the test.
setTimeout(() => fail('timed out'), 30000).unref();

const sock = net.connect(port, '127.0.0.1');
sock.on('error', (err) => fail('socket: ' + err.message));
if (process.env.YAMUX_PEER_TRACE) for (const ev of ['end', 'close']) sock.on(ev, () => process.stderr.write('socket ' + ev + '\n'));

// yamux-js loses its place when a frame arrives split over two reads of the socket (a header
// cut in two, or a payload that goes on in the next read). TCP cuts where it likes, so the
// bytes are handed to it one whole frame at a time.
function wholeFrames() {
  let pending = Buffer.alloc(0);
  return new Transform({
    transform(chunk, encoding, done) {
      pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
      for (;;) {
        if (pending.length < 12) break;
        const size = 12 + (pending[1] === 0 ? pending.readUInt32BE(8) : 0);
        if (pending.length < size) break;
        this.push(Buffer.from(pending.subarray(0, size)));
        pending = pending.subarray(size);
      }
      done();
    },
  });
}

// With YAMUX_PEER_TRACE set, every frame header received is written to standard error.
if (process.env.YAMUX_PEER_TRACE) {
  let pending = Buffer.alloc(0);
  let skip = 0;
  sock.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    for (;;) {
      if (skip > 0) {
        const n = Math.min(skip, pending.length);
        pending = pending.subarray(n);
        skip -= n;
        if (skip > 0) return;
      }
      if (pending.length < 12) return;
      const type = pending[1], flags = pending.readUInt16BE(2), id = pending.readUInt32BE(4), len = pending.readUInt32BE(8);
      process.stderr.write('recv type=' + type + ' flags=' + flags + ' id=' + id + ' len=' + len + '\n');
      pending = pending.subarray(12);
      if (type === 0) skip = len;
    }
  });
}

if (role === 'server') {
  let served = 0;
  const mux = new Server((stream) => {
    // Its streams report no end when the other side closes its half: each stream says its
    // length first (4 bytes, big-endian), and that many bytes are echoed.
    let head = Buffer.alloc(0);
    let left = -1;
    let probe = false;
    stream.on('data', (d) => {
      if (probe) return;
      if (left < 0) {
        head = Buffer.concat([head, d]);
        if (head.length < 4) return;
        if (head.subarray(0, 4).toString() === 'RST?') {
          probe = true;
          return;
        }
        left = head.readUInt32BE(0);
        d = head.subarray(4);
      }
      left -= d.length;
      stream.write(d);
      // No FIN: yamux-js sends it ahead of writes that still wait for window.
      if (left === 0) served++;
    });
    stream.on('error', (err) => process.stderr.write('stream error: ' + err.message + '\n'));
  }, config);
  mux.on('error', (err) => process.stderr.write('session error: ' + err.stack + '\n'));
  sock.pipe(wholeFrames()).pipe(mux).pipe(sock);
  // The other side's close ends the connection.
  sock.on('end', () => {
    process.stdout.write('served ' + served + '\n');
    process.exit(0);
  });
} else if (role === 'client') {
  const count = Number(streamsText);
  const size = Number(sizeText);
  const mux = new Client(config);
  mux.on('error', () => {});
  sock.pipe(wholeFrames()).pipe(mux).pipe(sock);

  // Sends the stream's length and bytes, then its FIN; the echo is known complete by its length.
  function echo(i) {
    return new Promise((resolve) => {
      const want = pattern(size + i, i);
      const stream = mux.open();
      const chunks = [];
      let got = 0;
      stream.on('data', (d) => {
        chunks.push(d);
        got += d.length;
        if (got < want.length) return;
        if (!Buffer.concat(chunks).equals(want)) fail('stream ' + i + ': echo differs (' + got + ' of ' + want.length + ' bytes)');
        resolve();
      });
      stream.on('error', (err) => fail('stream ' + i + ': ' + err.message));
      const length = Buffer.alloc(4);
      length.writeUInt32BE(want.length);
      stream.write(length);
      stream.write(want, () => stream.close());
    });
  }

  // The other side resets this stream after its first byte: a later write fails.
  function resetProbe() {
    return new Promise((resolve) => {
      const stream = mux.open();
      let timer;
      stream.on('error', () => {
        clearInterval(timer);
        resolve('reset: write failed');
      });
      stream.write('RST?' + 'x'.repeat(1000));
      timer = setInterval(() => stream.write('x'), 20);
    });
  }

  // The other side has sent a go-away: opening another stream fails.
  function goAwayProbe() {
    return new Promise((resolve) => {
      mux.once('error', (err) => resolve('goaway: ' + err.message));
      const stream = mux.open();
      stream.on('error', () => {});
      stream.write('after go-away');
    });
  }

  (async () => {
    const all = [];
    for (let i = 0; i < count; i++) all.push(echo(i));
    await Promise.all(all);
    process.stdout.write('ok ' + count + '\n');
    process.stdout.write((await resetProbe()) + '\n');
    process.stdout.write((await goAwayProbe()) + '\n');
    sock.end();
  })();
  sock.on('close', () => process.exit(0));
} else {
  fail('unknown role ' + role);
}
