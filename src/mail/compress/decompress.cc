#include "mail/compress/decompress.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::mail::compress {

namespace internal {

std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return name.substr(i - 1);
    if (c == '/') break;
  }
  return {};
}

bool IsZip(std::string_view content_type, std::string_view file_name) {
  const std::string type = ToLower(content_type);
  if (type == "application/zip" || type == "application/x-zip-compressed" || type.ends_with("+zip")) return true;
  return EqualFold(Extension(file_name), ".zip");
}

bool IsGzip(std::string_view content_type, std::string_view file_name) {
  const std::string type = ToLower(content_type);
  if (type == "application/gzip" || type == "application/x-gzip" || type.ends_with("+gzip")) return true;
  const std::string ext = ToLower(Extension(file_name));
  return ext == ".gz" || ext == ".gzip";
}

}  // namespace internal

namespace {

constexpr size_t kChunk = 64 * 1024;

// limit + 1: the most unpacked bytes ever read; 0 for a negative limit.
uint64_t ReadCap(int64_t limit) { return limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1; }

// Makes room for up to kChunk more bytes at the end of out and returns how many, never past `cap`
// bytes in all. A small document gets one chunk; past that the buffer is sized to the cap at
// once, which costs address space but no pages until they are written, so a bomb never holds more
// than cap bytes (plus the first chunk) where doubling would hold one and a half times as much
// while it copies.
// A cap the allocator refuses (a limit of many gigabytes) is a failure, not an exception.
Result<size_t> Grow(std::string& out, uint64_t cap) {
  const size_t at = out.size();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, cap - at));
  try {
    if (out.capacity() < at + want) out.reserve(at == 0 ? want : static_cast<size_t>(cap));
  } catch (const std::exception&) {
    return Errorf("cannot hold %d bytes of document", cap);
  }
  out.resize(at + want);
  return want;
}

Error ZipError(zip_error_t* err) { return Error(zip_error_strerror(err)); }

Result<std::string> Unzip(const std::string& data, int64_t limit, std::string_view wanted_extension) {
  zip_error_t err;
  zip_error_init(&err);
  Defer fini_err([&] { zip_error_fini(&err); });
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (source == nullptr) return Errorf("opening zip: %w", ZipError(&err));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &err);
  if (archive == nullptr) {
    zip_source_free(source);
    return Errorf("opening zip: %w", ZipError(&err));
  }
  Defer discard([&] { zip_discard(archive); });

  // The first entry, in central-directory order, whose stored name has the wanted extension. The
  // name is only compared, never used as a path.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::string name;
  zip_uint64_t index = 0;
  bool found = false;
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    const char* stored = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (stored == nullptr) continue;
    std::string_view n(stored);
    if (n.ends_with('/')) continue;
    if (!EqualFold(internal::Extension(n), wanted_extension)) continue;
    name = n;
    index = static_cast<zip_uint64_t>(i);
    found = true;
  }
  if (!found) return Errorf("no %s file found in zip archive", wanted_extension);

  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) return Errorf("opening zip entry %s: %w", name, Error(zip_strerror(archive)));

  const uint64_t cap = ReadCap(limit);
  std::string out;
  Error read_err;
  while (out.size() < cap) {
    const size_t at = out.size();
    auto grown = Grow(out, cap);
    if (!grown) {
      read_err = grown.error();
      break;
    }
    const size_t want = *grown;
    const zip_int64_t n = zip_fread(entry, out.data() + at, want);
    if (n < 0) {
      read_err = Error(zip_file_strerror(entry));
      out.resize(at);
      break;
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  const int closed = zip_fclose(entry);
  if (closed != 0 && !read_err) {
    zip_error_t close_err;
    zip_error_init_with_code(&close_err, closed);
    read_err = Errorf("closing zip entry %s: %w", name, ZipError(&close_err));
    zip_error_fini(&close_err);
  }
  if (read_err) return Errorf("reading zip entry %s: %w", name, read_err);
  if (limit < 0 || out.size() > static_cast<uint64_t>(limit))
    return Errorf("zip entry %s exceeds %d byte decompression limit", name, limit);
  return out;
}

Result<std::string> Ungzip(std::string_view data, int64_t limit) {
  z_stream zs{};
  // 16 + window bits: gzip framing only (no zlib or raw deflate).
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Errorf("opening gzip: %w", Error("cannot start inflater"));
  bool ended = false;
  Defer end([&] {
    if (!ended) inflateEnd(&zs);
  });
  gz_header header{};
  inflateGetHeader(&zs, &header);

  size_t offset = 0;  // input handed to zlib so far (fed in slices that fit its counters)
  auto feed = [&] {
    if (zs.avail_in != 0 || offset >= data.size()) return;
    const size_t n = std::min<size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    zs.avail_in = static_cast<uInt>(n);
    offset += n;
  };
  feed();

  const uint64_t cap = ReadCap(limit);
  std::string out;
  bool first_member = true;
  while (out.size() < cap) {
    const size_t at = out.size();
    BRINMOR_TRY_ASSIGN(const size_t want, Grow(out, cap));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(at + (want - zs.avail_out));
    feed();
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      first_member = false;
      if (zs.avail_in == 0) break;
      // Concatenated members read as one stream: whatever follows a member is the next one.
      if (inflateReset(&zs) != Z_OK) return Errorf("reading gzip: %w", Error("cannot restart inflater"));
      continue;
    }
    // Z_BUF_ERROR: no progress was possible, so the input ended inside a member.
    const Error cause = rc == Z_BUF_ERROR ? Error("unexpected end of data")
                        : zs.msg != nullptr ? Error(zs.msg)
                                            : Error(Sprintf("zlib error %d", rc));
    if (first_member && header.done != 1) return Errorf("opening gzip: %w", cause);
    return Errorf("reading gzip: %w", cause);
  }
  if (limit < 0 || out.size() > static_cast<uint64_t>(limit))
    return Errorf("gzip content exceeds %d byte decompression limit", limit);
  ended = true;
  if (inflateEnd(&zs) != Z_OK) return Errorf("closing gzip: %w", Error("inconsistent inflater state"));
  return out;
}

bool StartsWith(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

}  // namespace

Result<std::string> Decompress(std::string_view content_type, std::string_view file_name, std::string data,
                               int64_t limit, std::string_view wanted_extension) {
  if (internal::IsZip(content_type, file_name)) return Unzip(data, limit, wanted_extension);
  if (internal::IsGzip(content_type, file_name)) return Ungzip(data, limit);
  if (StartsWith(data, "\x1f\x8b")) return Ungzip(data, limit);
  if (StartsWith(data, std::string_view("PK\x03\x04", 4))) return Unzip(data, limit, wanted_extension);
  return data;
}

}  // namespace brinmor::mail::compress
