'use strict';
// The other end of the PROXY header interoperability tests: builds headers with
// proxy-protocol-js from its arguments and parses headers given in hex, printing one line.
//
//   node peer.js <repo> build-v1 <TCP4|TCP6|UNKNOWN> <src> <dst> <sport> <dport>
//   node peer.js <repo> build-v2 <LOCAL|PROXY> <UNSPEC|INET|INET6|UNIX> <UNSPEC|STREAM|DGRAM>
//                <src hex> <dst hex> <sport> <dport> [<type hex>:<value hex> ...]
//   node peer.js <repo> parse <hex>
//
// Addresses of version 2 are given and printed as hex bytes (a Unix path's bytes, without the
// zero padding). The library writes a version 2 length that leaves out the TLVs, so build-v2
// sets the length itself; when parsing, the TLVs are the part of the library's `data` that the
// header's length covers.

const path = require('path');
const pp = require(path.join(process.argv[2], 'test/peers/node_modules/proxy-protocol-js'));

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (s) => (s === '-' ? [] : Array.from(Buffer.from(s, 'hex')));
const trimZeros = (bytes) => {
  let n = bytes.length;
  while (n > 0 && bytes[n - 1] === 0) n--;
  return bytes.slice(0, n);
};

function buildV2(args) {
  const [command, family, transport, src, dst, sport, dport, ...tlvArgs] = args;
  let address;
  switch (family) {
    case 'INET':
      address = new pp.IPv4ProxyAddress(pp.IPv4Address.createFrom(unhex(src)), Number(sport),
                                        pp.IPv4Address.createFrom(unhex(dst)), Number(dport));
      break;
    case 'INET6':
      address = new pp.IPv6ProxyAddress(pp.IPv6Address.createFrom(unhex(src)), Number(sport),
                                        pp.IPv6Address.createFrom(unhex(dst)), Number(dport));
      break;
    case 'UNIX':
      address = new pp.UnixProxyAddress(pp.UnixAddress.createFrom(unhex(src)), pp.UnixAddress.createFrom(unhex(dst)));
      break;
    default:
      address = new pp.UnspecProxyAddress();
  }
  const tlvs = [];
  for (const t of tlvArgs) {
    const [type, value] = t.split(':');
    const v = unhex(value || '-');
    tlvs.push(parseInt(type, 16), v.length >> 8, v.length & 0xff, ...v);
  }
  const proto = new pp.V2ProxyProtocol(pp.Command[command], pp.TransportProtocol[transport], address,
                                       new Uint8Array(tlvs));
  const out = proto.build();
  const length = address.getLength() + tlvs.length;
  out[14] = length >> 8;
  out[15] = length & 0xff;
  return hex(out);
}

function parse(input) {
  const bytes = new Uint8Array(Buffer.from(input, 'hex'));
  const version = pp.ProxyProtocolIdentifier.identify(bytes);
  if (version === pp.ProxyProtocolVersion.V1) {
    const p = pp.V1ProxyProtocol.parse(Buffer.from(bytes).toString('latin1'));
    return `v1 ${p.inetProtocol} ${p.source.ipAddress} ${p.destination.ipAddress} ` +
           `${p.source.port} ${p.destination.port} data=${hex(Buffer.from(p.data, 'latin1'))}`;
  }
  if (version !== pp.ProxyProtocolVersion.V2) return 'not a PROXY header';
  const p = pp.V2ProxyProtocol.parse(bytes);
  const a = p.proxyAddress;
  let addrs = 'src=- dst=-';
  if (a instanceof pp.IPv4ProxyAddress || a instanceof pp.IPv6ProxyAddress) {
    addrs = `src=${hex(a.sourceAddress.address)} dst=${hex(a.destinationAddress.address)} ` +
            `sport=${a.sourcePort} dport=${a.destinationPort}`;
  } else if (a instanceof pp.UnixProxyAddress) {
    addrs = `src=${hex(trimZeros(a.sourceAddress.address))} dst=${hex(trimZeros(a.destinationAddress.address))}`;
  }
  const length = (bytes[14] << 8) | bytes[15];
  const tlvLength = length - a.getLength();
  const data = p.data;
  const tlvs = [];
  for (let i = 0; i < tlvLength;) {
    const n = (data[i + 1] << 8) | data[i + 2];
    tlvs.push(`${data[i].toString(16).padStart(2, '0')}:${hex(data.slice(i + 3, i + 3 + n))}`);
    i += 3 + n;
  }
  return `v2 command=${pp.Command[p.command]} family=${pp.AddressFamilyType[p.addressFamilyType]} ` +
         `transport=${pp.TransportProtocol[p.transportProtocol]} ${addrs} tlvs=${tlvs.join(',')} ` +
         `rest=${hex(data.slice(tlvLength))}`;
}

const [cmd, ...args] = process.argv.slice(3);
if (cmd === 'build-v1') {
  const [proto, src, dst, sport, dport] = args;
  const text = new pp.V1ProxyProtocol(pp.INETProtocol[proto], new pp.Peer(src, Number(sport)),
                                      new pp.Peer(dst, Number(dport))).build();
  console.log(hex(Buffer.from(text, 'latin1')));
} else if (cmd === 'build-v2') {
  console.log(buildV2(args));
} else if (cmd === 'parse') {
  console.log(parse(args[0]));
} else {
  console.error(`unknown command ${cmd}`);
  process.exit(2);
}
