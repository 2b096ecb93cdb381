/*
 * Serves profiling data of the running process over HTTP. A multiplexer sends each path to a
 * coroutine that collects its data, from the proc file system, the dynamic linker, the CPU
 * profiler or the heap profiler, and writes it as one response. Both profilers are state of the
 * whole process, so mutexes guard their starting, and a CPU profile is refused while another runs.
 * The heap functions are looked up at run time, and what that lookup finds decides both the index
 * page and the heap route.
 */
#include "common/httpserver/pprof_resource.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/http/handler.h"
#include "platform/http/serve_mux.h"

namespace brinmor::common::httpserver::pprof {

namespace phttp = platform::http;

namespace {

constexpr int kDefaultProfileSeconds = 30;
// The framework's servers write an answer within 60 s of its request; a longer profile could
// not be delivered.
constexpr int kWriteTimeoutSeconds = 60;

// tcmalloc's heap profiler, found at run time: present only when the process runs on tcmalloc
// (linked in or preloaded), which replaces the allocator of the whole process.
struct HeapProfiler {
  void (*start)(const char*) = nullptr;
  int (*running)() = nullptr;
  char* (*get)() = nullptr;
  // All three functions are needed together; with one missing, heap profiling counts as absent and
  // none of them is called.
  bool Available() const { return start && running && get; }
};

// The lookup runs once, on first use, and the result is kept for the life of the process. dlsym
// gives null for a name that isn't loaded, so no link-time dependency on tcmalloc is needed.
const HeapProfiler& Heap() {
  static const HeapProfiler h = [] {
    HeapProfiler p;
    p.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    p.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    p.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    return p;
  }();
  return h;
}

// An unset and an empty TMPDIR both fall back to "/tmp".
std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

void PlainHeaders(phttp::ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
}

asio::awaitable<void> ServeIndex(phttp::ResponseWriter& w, phttp::Request& r) {
  // Links are relative to the index; served at the mount point without its slash, they need the
  // last segment in front.
  std::string base;
  // For "/debug?x=1" the target is "/debug" and base becomes "debug/", so a browser resolves
  // "debug/heap" to "/debug/heap". For "/debug/" base stays empty and "heap" resolves to the same
  // address.
  std::string target = r.RequestURI.substr(0, r.RequestURI.find('?'));
  if (!target.empty() && target.back() != '/') base = target.substr(target.rfind('/') + 1) + "/";
  struct Entry {
    std::string Link;
    std::string Name;
    std::string Text;
  };
  std::vector<Entry> entries = {
      {"cmdline", "cmdline", "The command line of this process, arguments separated by NUL bytes."},
      {"profile?seconds=30", "profile",
       "CPU profile (gperftools format, read by pprof). Add ?seconds=N for N seconds (default 30, less than 60)."},
      {"symbol", "symbol",
       "Looks program addresses up (POST or ?0x1+0x2); only symbols the program exports are known."},
  };
  // The heap is listed either here or among the unavailable profiles below, by the same test that
  // its route applies.
  if (Heap().Available()) {
    entries.push_back({"heap", "heap",
                       "Heap profile (tcmalloc heap profiler). The profiler starts with the first request, which "
                       "reports the allocations made since."});
  }
  std::string unavailable = "goroutine, threadcreate, block, mutex, trace";
  if (!Heap().Available()) unavailable = "heap (needs the process to run on tcmalloc), " + unavailable;
  std::string body =
      "<html>\n<head>\n<title>profiles</title>\n</head>\n<body>\n<p>Profiles of this process:</p>\n<table>\n";
  for (const auto& e : entries) {
    body += "<tr><td><a href=\"" + phttp::HTMLEscape(base + e.Link) + "\">" + phttp::HTMLEscape(e.Name) +
            "</a></td><td>" + phttp::HTMLEscape(e.Text) + "</td></tr>\n";
  }
  body += "</table>\n<p>Not available on this platform: " + phttp::HTMLEscape(unavailable) +
          " (they answer 404 \"Unknown profile\").</p>\n</body>\n</html>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)co_await w.WriteString(std::move(body));
}

asio::awaitable<void> ServeCmdline(phttp::ResponseWriter& w, phttp::Request&) {
  std::string args;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) args.append(buf, n);
    std::fclose(f);
  }
  // The kernel ends every argument with a NUL; dropping the last one leaves NULs only between
  // arguments, so "a\0b\0" becomes "a\0b". If the file couldn't be opened the text is empty, and
  // the check keeps back() from being called on it.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  PlainHeaders(w);
  (void)co_await w.WriteString(std::move(args));
}

// Removes the attachment header so that an error is shown as text and not saved as a profile.
asio::awaitable<void> ServeError(phttp::ResponseWriter& w, int status, std::string text) {
  w.Header().Del("Content-Disposition");
  co_await phttp::WriteError(w, std::move(text), status);
}

Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// One mutex for starting and stopping the CPU profiler, of which the process has just one.
std::mutex& CPUProfileMu() {
  static std::mutex mu;
  return mu;
}

// Validates the duration, profiles into a temporary file for that long, then sends the file's
// bytes. The request stays open for the whole time.
asio::awaitable<void> ServeProfile(phttp::ResponseWriter& w, phttp::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  int seconds = 0;
  std::string s = r.QueryValue("seconds");
  char* end = nullptr;
  long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  // Requires the whole value to be a number: "5" gives 5, while "5x", "-1" and an empty value
  // leave 0 and so get the default of 30. "59" is accepted, and "60" is answered with 400 before
  // any profiling starts.
  if (!s.empty() && end && *end == '\0' && v > 0 && v < 1000000) seconds = static_cast<int>(v);
  if (seconds <= 0) seconds = kDefaultProfileSeconds;
  if (seconds >= kWriteTimeoutSeconds) {
    co_await ServeError(w, 400, "profile duration exceeds server's WriteTimeout");
    co_return;
  }

  std::string path = TempDir() + "/brinmor-cpu-XXXXXX";
  // mkstemp replaces the X's in path itself and creates the file, so each request has its own. The
  // descriptor is closed at once because the profiler opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    co_await ServeError(w, 500, Sprintf("Could not enable CPU profiling: %s", std::strerror(errno)));
    co_return;
  }
  ::close(fd);
  bool started = false;
  {
    // The check and the start form one step under the lock, so two requests can't both find the
    // profiler idle. The lock ends with this block: holding it during the sleep would block the
    // threads of other requests, and the enabled state already turns them away.
    std::lock_guard lock(CPUProfileMu());
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (!state.enabled) started = ProfilerStart(path.c_str()) != 0;
  }
  if (!started) {
    ::unlink(path.c_str());
    co_await ServeError(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
    co_return;
  }
  (void)co_await Sleep(r.Context(), seconds * Second);
  {
    // Stopping writes the remaining samples to the file, so it has to come before the read. The
    // result of the sleep is ignored, so a wait that ends early still gets here.
    std::lock_guard lock(CPUProfileMu());
    ProfilerStop();
  }
  auto data = ReadFile(path);
  ::unlink(path.c_str());
  if (!data) {
    co_await ServeError(w, 500, Sprintf("Could not read CPU profile: %v", data.error()));
    co_return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  (void)co_await w.WriteString(std::move(*data));
}

// Takes addresses joined by "+", from the body of a POST or else from the query, and writes a line
// for each one it can name. A body that can't be read counts as empty input.
asio::awaitable<void> ServeSymbol(phttp::ResponseWriter& w, phttp::Request& r) {
  PlainHeaders(w);
  std::string input;
  if (r.Method == "POST") {
    auto body = co_await r.ReadBody(1 << 20);
    if (body) input = std::move(*body);
  } else {
    input = r.URL.RawQuery;
  }
  // A constant, not a count of the addresses found.
  std::string out = "num_symbols: 1\n";
  std::string_view rest = input;
  while (!rest.empty()) {
    auto plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    // Moves on before the word is examined, so skipping a bad word can't repeat it.
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10", "16" and "020" all mean 16. Trailing characters make
    // the word invalid, and it is skipped.
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || !end || *end != '\0') continue;
    Dl_info info{};
    // dladdr can find the containing library and still have no symbol, so the name is checked as
    // well. The line repeats the address asked for, not the symbol's start.
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &info) && info.dli_sname)
      out += Sprintf("%#x %s\n", addr, std::string(info.dli_sname));
  }
  (void)co_await w.WriteString(std::move(out));
}

asio::awaitable<void> ServeHeap(phttp::ResponseWriter& w, phttp::Request& r) {
  const HeapProfiler& heap = Heap();
  if (!heap.Available()) {
    co_await ServeError(w, 404, "Unknown profile");
    co_return;
  }
  {
    // Keeps two first requests from both starting the profiler. It is never stopped here, so later
    // requests report on the same run.
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!heap.running()) heap.start((TempDir() + "/brinmor-heap").c_str());
  }
  char* profile = heap.get();
  if (!profile) {
    co_await ServeError(w, 500, "Could not get heap profile");
    co_return;
  }
  // The profiler hands over a malloc'ed buffer. It is copied and freed before the write, so
  // nothing is left to release if the write fails.
  std::string text(profile);
  std::free(profile);
  (void)r;
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)co_await w.WriteString(std::move(text));
}

asio::awaitable<void> ServeUnknown(phttp::ResponseWriter& w, phttp::Request&) {
  co_await ServeError(w, 404, "Unknown profile");
}

}  // namespace

// The "/" pattern catches whatever the longer ones don't match. The profiles that don't exist here
// therefore need routes of their own, or they would get the index page with status 200.
phttp::HandlerPtr Resource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  (void)mux->HandleFunc("/", &ServeIndex);
  (void)mux->HandleFunc("/cmdline", &ServeCmdline);
  (void)mux->HandleFunc("/profile", &ServeProfile);
  (void)mux->HandleFunc("/symbol", &ServeSymbol);
  (void)mux->HandleFunc("/heap", &ServeHeap);
  for (const char* name : {"/goroutine", "/threadcreate", "/block", "/mutex", "/trace"})
    (void)mux->HandleFunc(name, &ServeUnknown);
  return mux;
}

Result<nlohmann::ordered_json> Resource::Status(Context) const {
  return nlohmann::ordered_json{{"Status", "OK"}};
}

}  // namespace brinmor::common::httpserver::pprof
