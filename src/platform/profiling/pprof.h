#pragma once

// Profiles in the pprof format: the profile.proto message, written with a small protobuf encoder
// of our own and compressed with gzip, as the pprof tool reads them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::profiling {

// What one value of a sample counts, and in which unit ("contentions", "count").
struct ValueType {
  std::string Type;  // what is counted
  std::string Unit;  // its unit
};

// One sample: a call stack and a value per sample type.
struct Sample {
  std::vector<uintptr_t> Stack;  // return addresses, innermost first
  std::vector<int64_t> Values;   // one per Profile::SampleTypes entry
};

struct Profile {
  std::vector<ValueType> SampleTypes;  // what the values of every sample are
  std::vector<Sample> Samples;         // may be empty: a valid profile of nothing
  ValueType PeriodType;                // what the sampling period counts
  int64_t Period = 0;                  // one sample per Period events of PeriodType
  int64_t TimeNanos = 0;               // when the profile was taken (Unix time)
  int64_t DurationNanos = 0;           // over how long
};

// The profile.proto encoding: one location per distinct address, in the executable mapping of the
// process that holds it (from /proc/self/maps), with the function name the dynamic symbol table
// gives where it gives one; the pprof tool symbolizes the rest from the mapped files.
std::string Encode(const Profile& profile);
// Encode, gzipped.
Result<std::string> EncodeGzipped(const Profile& profile);

// data in the gzip format.
Result<std::string> Gzip(std::string_view data);

}  // namespace brinmor::platform::profiling
