#pragma once

// Reads a gzipped pprof profile back, strictly, for tests that check what a profiler wrote: the
// gzip wrapper, every protobuf field well formed, the string table beginning with "", and every
// index and identifier pointing at something that exists.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::profiling::testing {

struct ReadSample {
  std::vector<uint64_t> Locations;  // location ids, innermost first
  std::vector<int64_t> Values;
};

struct ReadProfile {
  std::vector<std::string> Strings;
  std::vector<std::pair<std::string, std::string>> SampleTypes;  // (type, unit)
  std::vector<ReadSample> Samples;
  std::map<uint64_t, uint64_t> LocationAddresses;  // location id -> address
  std::map<uint64_t, std::vector<std::string>> LocationFunctions;  // location id -> function names
  std::pair<std::string, std::string> PeriodType;
  int64_t Period = 0;
  int64_t TimeNanos = 0;
};

Result<ReadProfile> ReadGzippedProfile(std::string_view data);

}  // namespace brinmor::platform::profiling::testing
