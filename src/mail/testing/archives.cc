/*
 * Builds gzip and zip bytes in memory. Both formats get their compressed data from DeflateStream,
 * which pulls its input in chunks from a callback and hands back the CRC-32 of that input; zlib
 * writes the gzip framing itself, while Zip writes its headers field by field with Put16 and
 * Put32. Zip fills the archive and its central directory side by side and joins them at the end,
 * when the directory's offset is known.
 */
#include "mail/testing/archives.h"

#include <zlib.h>

#include <cstdlib>

namespace brinmor::mail::testing {

namespace {

// Compresses `total` bytes given by fill(chunk) in pieces; window_bits as deflateInit2 takes it.
template <class Fill>
std::string DeflateStream(uint64_t total, int window_bits, Fill fill, uint32_t* crc) {
  z_stream zs{};
  // The window bits choose the framing: 16 + MAX_WBITS gives a gzip header and trailer, a negative
  // value raw deflate data with neither.
  if (deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out;
  std::string in;
  char buf[64 * 1024];
  uint64_t left = total;
  *crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  int flush = Z_NO_FLUSH;
  do {
    // Refilled only once deflate has used up the last chunk, because next_in points into `in`.
    if (zs.avail_in == 0) {
      const size_t n = left < sizeof(buf) ? static_cast<size_t>(left) : sizeof(buf);
      in = fill(n);
      left -= n;
      *crc = static_cast<uint32_t>(crc32(*crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
      zs.next_in = reinterpret_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      // The last chunk carries Z_FINISH. With a total of 0 the first, empty chunk does, so empty
      // input still gives a complete stream.
      flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    }
    int rc;
    // A full output buffer may mean that more is waiting, so deflate is called until it leaves
    // room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof(buf);
      rc = deflate(&zs, flush);
      out.append(buf, sizeof(buf) - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&zs);
  return out;
}

std::string FromData(std::string_view data, uint64_t& offset, size_t n) {
  std::string s(data.substr(offset, n));
  offset += n;
  return s;
}

// Low byte first, as zip wants: 0x1234 becomes 34 12.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

std::string Gzip(std::string_view data) {
  uint64_t offset = 0;
  uint32_t crc = 0;
  return DeflateStream(data.size(), 16 + MAX_WBITS, [&](size_t n) { return FromData(data, offset, n); }, &crc);
}

std::string GzipZeros(uint64_t n) {
  uint32_t crc = 0;
  return DeflateStream(n, 16 + MAX_WBITS, [](size_t k) { return std::string(k, '\0'); }, &crc);
}

std::string Zip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string directory;
  for (const ZipMember& m : members) {
    // A nonzero Zeros wins over Data, even when both are set.
    const uint64_t size = m.Zeros != 0 ? m.Zeros : m.Data.size();
    uint64_t offset = 0;
    auto fill = [&](size_t n) { return m.Zeros != 0 ? std::string(n, '\0') : FromData(m.Data, offset, n); };
    uint32_t crc = 0;
    std::string body;
    if (m.Deflate) {
      body = DeflateStream(size, -MAX_WBITS, fill, &crc);
    } else {
      // A stored member is held whole, so a large Zeros costs that much memory here, unlike in the
      // deflated case.
      body = fill(static_cast<size_t>(size));
      crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    }
    const uint32_t declared = m.DeclaredSize ? *m.DeclaredSize : static_cast<uint32_t>(size);
    // Taken before the local header is appended, as the directory entry must point at the header's
    // first byte.
    const uint32_t local_at = static_cast<uint32_t>(out.size());
    const uint16_t method = m.Deflate ? 8 : 0;
    // The fields that both headers share in the same order; one writer keeps them equal, a false
    // DeclaredSize included.
    auto common = [&](std::string& h) {
      Put16(h, 20);                  // version needed
      Put16(h, 0);                   // flags
      Put16(h, method);              // method
      Put16(h, 0);                   // time
      // Day 1 plus month 1 shifted left by 5 is 33, or 0x21; the year bits count from 1980 and
      // stay 0.
      Put16(h, 0x21);                // date: 1980-01-01
      Put32(h, crc);                 // crc-32
      Put32(h, static_cast<uint32_t>(body.size()));  // compressed size
      Put32(h, declared);            // uncompressed size
      Put16(h, static_cast<uint32_t>(m.Name.size()));
      Put16(h, 0);                   // extra field length
    };
    Put32(out, 0x04034b50);
    common(out);
    out += m.Name;
    out += body;

    Put32(directory, 0x02014b50);
    Put16(directory, 20);  // version made by
    common(directory);
    Put16(directory, 0);   // comment length
    Put16(directory, 0);   // disk number
    Put16(directory, 0);   // internal attributes
    Put32(directory, 0);   // external attributes
    Put32(directory, local_at);
    directory += m.Name;
  }
  const uint32_t directory_at = static_cast<uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The entry count goes in twice: for this disk and for the whole archive.
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, static_cast<uint32_t>(directory.size()));
  Put32(out, directory_at);
  Put16(out, 0);
  return out;
}

}  // namespace brinmor::mail::testing
