/*
 * Builds a process's state, CPU time, start time and resident memory out of the text under /proc.
 * ReadProcessInfo splits the stat line into fields, adds the system's boot time to the start
 * field, then reads the page counts in statm. Each call reads the files afresh and keeps nothing.
 */
#include "platform/process/stats.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::platform::process {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string StateWord(char code) {
  switch (code) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "";
  }
}

// The kernel's boot time in seconds since the epoch.
Result<int64_t> BootTime() {
  BRINMOR_TRY_ASSIGN(std::string stat, ReadFile("/proc/stat"));
  // The newline in the pattern ties the match to the start of a line, and the pattern's 7
  // characters are what the offset below skips to reach the digits.
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return Error("no btime in /proc/stat");
  return static_cast<int64_t>(std::strtoll(stat.c_str() + at + 7, nullptr, 10));
}

}  // namespace

Result<ProcessInfo> ReadProcessInfo(int pid) {
  const std::string dir = Sprintf("/proc/%d", pid);
  BRINMOR_TRY_ASSIGN(std::string stat, ReadFile(dir + "/stat"));
  // The command name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  size_t close = stat.rfind(')');
  // Two characters, the parenthesis and a blank, come before the state letter.
  if (close == std::string::npos || close + 2 >= stat.size()) return Errorf("malformed %s/stat", dir);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string item; fields >> item;) f.push_back(item);
  // f[0] is field 3 (state); utime 14, stime 15, starttime 22.
  if (f.size() < 20) return Errorf("malformed %s/stat", dir);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessInfo info;
  info.State = StateWord(f[0].empty() ? '?' : f[0][0]);
  // An index is the field number less 3, so utime is f[11]. With 100 ticks a second, 150 and 50
  // ticks make 2.0 seconds.
  info.CPUSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  BRINMOR_TRY_ASSIGN(int64_t boot, BootTime());
  // The start field counts ticks since boot: 12345 at 100 a second is cut to 123 seconds.
  const int64_t start_seconds = boot + static_cast<int64_t>(std::stod(f[19]) / ticks);
  info.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(start_seconds));

  BRINMOR_TRY_ASSIGN(std::string statm, ReadFile(dir + "/statm"));
  std::istringstream pages(statm);
  uint64_t size = 0, resident = 0;
  if (!(pages >> size >> resident)) return Errorf("malformed %s/statm", dir);
  // statm counts in pages, not bytes.
  info.ResidentBytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return info;
}

}  // namespace brinmor::platform::process
