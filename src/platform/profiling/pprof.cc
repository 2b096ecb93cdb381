/*
 * Serializes a profile as a protobuf message and compresses it. Encode goes through the samples
 * once, giving each new address a location id and, where a symbol is found, a function id; those
 * records are held back and written after the samples. Names go into a shared string table as they
 * are met, so the table can only be written once nothing more will be added. Addresses are matched
 * against the mappings of the running process, so a profile has to be encoded in the process that
 * took it.
 */
#include "platform/profiling/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/format.h"

namespace brinmor::platform::profiling {

namespace {

// Field numbers of profile.proto.
enum ProfileField : uint32_t {
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
};

// Protocol-buffer wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

class Writer {
 public:
  // Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The low three bits hold the wire type: field 1 with length-delimited data gives the byte 0x0A.
  void Tag(uint32_t field, uint32_t wire) { Varint((uint64_t(field) << 3) | wire); }
  // A varint field; zero is the default and is left out.
  void Uint(uint32_t field, uint64_t v) {
    if (v == 0) return;
    Tag(field, kVarint);
    Varint(v);
  }
  // A negative value is sent as its 64-bit two's complement, which takes ten bytes.
  void Int(uint32_t field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(uint32_t field, bool v) { Uint(field, v ? 1 : 0); }
  // Unlike the number fields, an empty value is still written. The string table relies on this:
  // its first entry is empty and must keep its place.
  void Bytes(uint32_t field, std::string_view bytes) {
    Tag(field, kLengthDelimited);
    Varint(bytes.size());
    out_.append(bytes);
  }
  // A packed repeated varint field.
  template <class T>
  void Packed(uint32_t field, const std::vector<T>& values) {
    if (values.empty()) return;
    Writer inner;
    // Zeros are kept here, because a value's position tells which sample type it belongs to.
    for (T v : values) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  const std::string& Out() const { return out_; }

 private:
  std::string out_;
};

// An executable mapping of the process.
struct Mapping {
  uint64_t Start = 0, Limit = 0, Offset = 0;
  std::string File;
};

std::vector<Mapping> ExecutableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-limit perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    // The rest of the line is taken whole, since a path may contain blanks. A mapping without a
    // name leaves it empty.
    std::getline(in >> std::ws, path);
    if (perms.size() < 3 || perms[2] != 'x') continue;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    // The numbers are hexadecimal without a prefix: "1000-3000" gives Start 0x1000 and Limit
    // 0x3000, the first address past the mapping.
    m.Start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.Limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.Offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.File = path;
    out.push_back(std::move(m));
  }
  return out;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as a C function's, fails here and is returned
  // unchanged.
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  // The demangler allocates its result with malloc, so it is released with free.
  std::free(plain);
  return out;
}

class StringTable {
 public:
  // The format wants the empty string at index 0. It also lets Int leave out a zero index, which a
  // reader takes as the empty string.
  StringTable() { Index(""); }
  int64_t Index(const std::string& s) {
    // The size before the insertion is the position the new string gets below; a repeated string
    // keeps its first index.
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  std::map<std::string, int64_t> index_;
  std::vector<std::string> strings_;
};

std::string ValueTypeBytes(const ValueType& v, StringTable& strings) {
  Writer w;
  w.Int(1, strings.Index(v.Type));
  w.Int(2, strings.Index(v.Unit));
  return w.Out();
}

}  // namespace

std::string Encode(const Profile& profile) {
  StringTable strings;
  Writer out;
  for (const ValueType& t : profile.SampleTypes) out.Bytes(kSampleType, ValueTypeBytes(t, strings));

  const std::vector<Mapping> mappings = ExecutableMappings();
  std::map<uintptr_t, uint64_t> location_ids;  // address -> id
  std::map<std::string, uint64_t> function_ids;  // system name -> id
  std::vector<std::string> locations, functions;
  std::vector<bool> mapping_used(mappings.size(), false);
  // Returns the location id of an address, building its record on first sight. Ids start at 1,
  // because Uint would drop a 0.
  auto location_of = [&](uintptr_t address) -> uint64_t {
    auto [it, added] = location_ids.try_emplace(address, location_ids.size() + 1);
    if (!added) return it->second;
    Writer loc;
    loc.Uint(1, it->second);
    for (size_t i = 0; i < mappings.size(); ++i) {
      if (address >= mappings[i].Start && address < mappings[i].Limit) {
        // The id is the index plus 1, and the mapping loop further down must number them the same
        // way. An address outside the listed mappings gets no mapping field.
        loc.Uint(2, i + 1);
        mapping_used[i] = true;
        break;
      }
    }
    loc.Uint(3, address);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
      const std::string system_name = info.dli_sname;
      // Keyed by the mangled name, so overloads stay apart while two addresses in one function
      // make two locations that share one function record.
      auto [fit, fadded] = function_ids.try_emplace(system_name, function_ids.size() + 1);
      if (fadded) {
        Writer fn;
        fn.Uint(1, fit->second);
        fn.Int(2, strings.Index(Demangle(info.dli_sname)));
        fn.Int(3, strings.Index(system_name));
        if (info.dli_fname != nullptr) fn.Int(4, strings.Index(info.dli_fname));
        functions.push_back(fn.Out());
      }
      Writer line;
      line.Uint(1, fit->second);
      loc.Bytes(4, line.Out());
    }
    locations.push_back(loc.Out());
    return it->second;
  };

  for (const Sample& s : profile.Samples) {
    std::vector<uint64_t> ids;
    ids.reserve(s.Stack.size());
    // This call also fills the locations, functions and used mappings written below, so it has to
    // come before them.
    for (uintptr_t address : s.Stack) ids.push_back(location_of(address));
    Writer sample;
    sample.Packed(1, ids);
    sample.Packed(2, s.Values);
    out.Bytes(kSample, sample.Out());
  }
  for (size_t i = 0; i < mappings.size(); ++i) {
    // Skipping unused mappings may leave gaps in the ids, for instance 1 and 3; locations refer to
    // ids, not positions.
    if (!mapping_used[i]) continue;
    Writer m;
    m.Uint(1, i + 1);
    m.Uint(2, mappings[i].Start);
    m.Uint(3, mappings[i].Limit);
    m.Uint(4, mappings[i].Offset);
    m.Int(5, strings.Index(mappings[i].File));
    out.Bytes(kMapping, m.Out());
  }
  for (const std::string& loc : locations) out.Bytes(kLocation, loc);
  for (const std::string& fn : functions) out.Bytes(kFunction, fn);
  // Encoded ahead of the string table, though written after it, because it may add strings of its
  // own.
  const std::string period_type = ValueTypeBytes(profile.PeriodType, strings);
  for (const std::string& s : strings.Strings()) out.Bytes(kStringTable, s);
  out.Int(kTimeNanos, profile.TimeNanos);
  out.Int(kDurationNanos, profile.DurationNanos);
  out.Bytes(kPeriodType, period_type);
  out.Int(kPeriod, profile.Period);
  return out.Out();
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 16 + 15 window bits: the gzip wrapper around deflate.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Errorf("gzip: cannot start compression");
  std::string out;
  // Room for the worst case, so that a single deflate call can finish the stream.
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  // Only Z_STREAM_END means that the whole stream, trailer included, was written. The compressor's
  // memory has been released by this point either way.
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed (%d)", rc);
  out.resize(written);
  return out;
}

Result<std::string> EncodeGzipped(const Profile& profile) { return Gzip(Encode(profile)); }

}  // namespace brinmor::platform::profiling
