/*
 * Decodes a gzipped pprof profile into plain structs and rejects malformed input with an error.
 * Gunzip unpacks the bytes, Reader walks the protobuf fields, and ReadGzippedProfile works in two
 * passes: it first collects records with their raw numeric references, then resolves and checks
 * these once the whole message has been read. Nested messages are read by a new Reader over the
 * bytes of the outer field. An error at any level ends the whole read, so no partial profile is
 * returned.
 */
#include "platform/profiling/testing/pprof_reader.h"

#include <zlib.h>

#include "platform/base/format.h"

namespace brinmor::platform::profiling::testing {

namespace {

// Inflates exactly one gzip stream: a missing magic number, a cut-off stream and leftover bytes
// are all errors.
Result<std::string> Gunzip(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
    return Errorf("not gzip");
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip wrapper, not a bare
  // zlib one.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return Errorf("inflateInit2 failed");
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each pass yields at most one buffer of output. A truncated input ends the loop too: with no
  // input left and no progress to make, inflate returns Z_BUF_ERROR rather than Z_OK.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Errorf("gzip stream broken (%d)", rc);
  if (trailing) return Errorf("bytes after the gzip stream");
  return out;
}

// A cursor over protobuf wire data. It does not own the bytes, and the views it hands out point
// into them, so the input must outlive both.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Done() const { return pos_ >= in_.size(); }
  // Each byte carries seven bits, lowest group first, and its high bit says that more follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300. Shifts run from 0 to 63, so a varint may have at most ten
  // bytes.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return Errorf("truncated varint");
      const uint8_t b = static_cast<uint8_t>(in_[pos_++]);
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Errorf("varint too long");
  }
  Result<std::string_view> Bytes() {
    BRINMOR_TRY_ASSIGN(uint64_t n, Varint());
    // Compared with what is left instead of adding n to pos_, which could wrap for a huge n. pos_
    // never passes the end, so the subtraction cannot wrap.
    if (n > in_.size() - pos_) return Errorf("truncated field");
    std::string_view out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // The next field: its number, and its varint or its bytes.
  struct Field {
    uint32_t Number = 0;
    uint32_t Wire = 0;
    uint64_t Value = 0;
    std::string_view Data;
  };
  // The tag holds the field number above three bits of wire type: 0x12 is field 2 with wire type
  // 2, a length and its bytes. Only one of Value and Data is filled; the other keeps its default.
  // Fixed-width wire types are refused.
  Result<Field> Next() {
    BRINMOR_TRY_ASSIGN(uint64_t tag, Varint());
    Field f;
    f.Number = static_cast<uint32_t>(tag >> 3);
    f.Wire = static_cast<uint32_t>(tag & 7);
    if (f.Number == 0) return Errorf("field number 0");
    if (f.Wire == 0) {
      BRINMOR_TRY_ASSIGN(f.Value, Varint());
    } else if (f.Wire == 2) {
      BRINMOR_TRY_ASSIGN(f.Data, Bytes());
    } else {
      return Errorf("unexpected wire type %d", static_cast<int>(f.Wire));
    }
    return f;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// A repeated varint field, packed or not.
Status AppendVarints(const Reader::Field& f, std::vector<uint64_t>& out) {
  if (f.Wire == 0) {
    out.push_back(f.Value);
    return Ok();
  }
  // Packed form: the field's bytes are varints back to back, so 01 02 appends 1 and 2.
  Reader packed(f.Data);
  while (!packed.Done()) {
    BRINMOR_TRY_ASSIGN(uint64_t v, packed.Varint());
    out.push_back(v);
  }
  return Ok();
}

// Returns string table indices, type then unit. An absent field stays 0, protobuf's default, which
// is the index of the empty string.
Result<std::pair<uint64_t, uint64_t>> ReadValueType(std::string_view data) {
  Reader r(data);
  std::pair<uint64_t, uint64_t> out{0, 0};
  while (!r.Done()) {
    BRINMOR_TRY_ASSIGN(Reader::Field f, r.Next());
    if (f.Number == 1) out.first = f.Value;
    if (f.Number == 2) out.second = f.Value;
  }
  return out;
}

}  // namespace

Result<ReadProfile> ReadGzippedProfile(std::string_view data) {
  BRINMOR_TRY_ASSIGN(std::string raw, Gunzip(data));
  Reader r(raw);
  ReadProfile p;
  // These keep indices and ids as numbers for now, because the strings, locations and functions
  // they refer to may come later in the message.
  std::vector<std::pair<uint64_t, uint64_t>> sample_types;
  std::pair<uint64_t, uint64_t> period_type{0, 0};
  std::map<uint64_t, std::vector<uint64_t>> location_function_ids;
  std::map<uint64_t, uint64_t> function_names;  // function id -> string index
  while (!r.Done()) {
    BRINMOR_TRY_ASSIGN(Reader::Field f, r.Next());
    // The numbers are those of the Profile message in pprof's profile.proto.
    switch (f.Number) {
      case 1: {
        BRINMOR_TRY_ASSIGN(auto vt, ReadValueType(f.Data));
        sample_types.push_back(vt);
        break;
      }
      case 2: {
        Reader s(f.Data);
        ReadSample sample;
        std::vector<uint64_t> values;
        while (!s.Done()) {
          BRINMOR_TRY_ASSIGN(Reader::Field sf, s.Next());
          if (sf.Number == 1) BRINMOR_TRY(AppendVarints(sf, sample.Locations));
          if (sf.Number == 2) BRINMOR_TRY(AppendVarints(sf, values));
        }
        // Protobuf writes a negative int64 as its 64-bit two's complement, so the cast restores
        // the sign.
        for (uint64_t v : values) sample.Values.push_back(static_cast<int64_t>(v));
        p.Samples.push_back(std::move(sample));
        break;
      }
      case 4: {
        Reader l(f.Data);
        uint64_t id = 0, address = 0;
        std::vector<uint64_t> functions;
        while (!l.Done()) {
          BRINMOR_TRY_ASSIGN(Reader::Field lf, l.Next());
          if (lf.Number == 1) id = lf.Value;
          if (lf.Number == 3) address = lf.Value;
          // A location repeats this field when calls were inlined into it, one line entry per
          // function, so one address can yield several names.
          if (lf.Number == 4) {
            Reader line(lf.Data);
            while (!line.Done()) {
              BRINMOR_TRY_ASSIGN(Reader::Field ln, line.Next());
              if (ln.Number == 1) functions.push_back(ln.Value);
            }
          }
        }
        // id is still 0 when the field was absent, and pprof reserves 0 for no location.
        if (id == 0) return Errorf("location without an id");
        p.LocationAddresses[id] = address;
        location_function_ids[id] = functions;
        break;
      }
      case 5: {
        Reader fn(f.Data);
        uint64_t id = 0, name = 0;
        while (!fn.Done()) {
          BRINMOR_TRY_ASSIGN(Reader::Field ff, fn.Next());
          if (ff.Number == 1) id = ff.Value;
          if (ff.Number == 2) name = ff.Value;
        }
        function_names[id] = name;
        break;
      }
      case 6:
        p.Strings.emplace_back(f.Data);
        break;
      case 9:
        p.TimeNanos = static_cast<int64_t>(f.Value);
        break;
      case 11: {
        BRINMOR_TRY_ASSIGN(period_type, ReadValueType(f.Data));
        break;
      }
      case 12:
        p.Period = static_cast<int64_t>(f.Value);
        break;
      // Other fields are ignored, but Next has already checked that they are well formed.
      default:
        break;
    }
  }
  // Index 0 is what an unset string reference reads as, so it must mean the empty string.
  if (p.Strings.empty() || !p.Strings[0].empty()) return Errorf("the string table must begin with the empty string");
  auto text = [&](uint64_t i) -> Result<std::string> {
    if (i >= p.Strings.size()) return Errorf("string index %d out of range", static_cast<int>(i));
    return p.Strings[i];
  };
  for (auto [type, unit] : sample_types) {
    BRINMOR_TRY_ASSIGN(std::string t, text(type));
    BRINMOR_TRY_ASSIGN(std::string u, text(unit));
    p.SampleTypes.emplace_back(t, u);
  }
  BRINMOR_TRY_ASSIGN(p.PeriodType.first, text(period_type.first));
  BRINMOR_TRY_ASSIGN(p.PeriodType.second, text(period_type.second));
  for (const ReadSample& s : p.Samples) {
    // Values pair with sample types by position, so the two counts must match.
    if (s.Values.size() != p.SampleTypes.size()) return Errorf("a sample has %d values for %d types", static_cast<int>(s.Values.size()), static_cast<int>(p.SampleTypes.size()));
    for (uint64_t loc : s.Locations)
      if (!p.LocationAddresses.contains(loc)) return Errorf("a sample names the missing location %d", static_cast<int>(loc));
  }
  // A location without functions passes, but gets no entry in LocationFunctions.
  for (const auto& [loc, functions] : location_function_ids) {
    for (uint64_t fn : functions) {
      auto it = function_names.find(fn);
      if (it == function_names.end()) return Errorf("location %d names the missing function %d", static_cast<int>(loc), static_cast<int>(fn));
      BRINMOR_TRY_ASSIGN(std::string name, text(it->second));
      p.LocationFunctions[loc].push_back(name);
    }
  }
  return p;
}

}  // namespace brinmor::platform::profiling::testing
