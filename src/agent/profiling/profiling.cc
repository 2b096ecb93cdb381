/*
 * Captures profiles of the running process and writes each one to its own file. Start sets up the
 * requested profilers and gathers one stop step for each; the returned operation runs these steps
 * in the order they were added. CPU samples are collected from start to stop, while WriteProfile
 * fetches block and heap data as a whole at stop and writes it out. CPU goes first because it
 * alone can make Start fail, and at that point no other profiler needs undoing.
 */
#include "agent/profiling/profiling.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/profiling/profilers.h"

namespace brinmor::agent::profiling {

namespace prof = platform::profiling;

namespace {

Error OSError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", std::string(op), path, std::string(std::strerror(err)));
}

// The file created or truncated, mode 0666 before the umask.
Result<int> Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return OSError("open", path, errno);
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the last
  // 6 and the loop goes on. A signal before anything was written gives EINTR, which is retried.
  // Empty data makes no call and succeeds.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OSError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ProfileBytes(const std::string& name) {
  if (name == "heap") return prof::HeapProfile();
  if (name == "block") return prof::BlockProfile();
  return Errorf("unknown profile %q", name);
}

// tcmalloc's heap profiler writes interim dumps of its own as allocation grows; they go to a
// folder of the run's own, removed at stop, so that only the named file stays.
struct HeapRun {
  std::string Dir;
};

}  // namespace

Result<StopFunc> StartCPU(const std::string& path, platform::log::Logger logger) {
  Result<int> fd = Create(path);
  if (!fd) {
    logger.Error().Err(fd.error()).Msg("failed to create profile output file");
    return Errorf("failed to create CPU profile output file: %w", fd.error());
  }
  // The profiler opens the file by its name itself; the check above made sure that it can.
  ::close(*fd);
  Status started = prof::StartCPU(path);
  if (!started) {
    logger.Error().Err(started.error()).Msg("failed to start CPU profiling");
    return Errorf("failed to start CPU profiling: %w", started.error());
  }
  // The logger is captured by value, since the step runs long after this function has returned.
  return StopFunc([logger] {
    prof::StopCPU();
    logger.Info().Msg("CPU profiling stopped");
  });
}

void WriteProfile(const std::string& name, const std::string& path, const platform::log::Logger& logger) {
  Result<int> fd = Create(path);
  if (!fd) {
    logger.Error().Err(fd.error()).Str("profile", name).Msg("failed to create profile output file");
    return;
  }
  // The file is already truncated here, so an unknown name or a failed profile leaves an empty
  // file behind as well as the log line.
  Result<std::string> bytes = ProfileBytes(name);
  Status written = bytes ? WriteAll(*fd, *bytes, path) : Status(bytes.error());
  if (!written) logger.Error().Err(written.error()).Str("profile", name).Msg("failed to write profile");
  // Closing can report a write error that was held back until now. It is logged only if the write
  // itself succeeded, so one profile gives at most one error line.
  if (::close(*fd) != 0 && written)
    logger.Error().Err(OSError("close", path, errno)).Str("profile", name).Msg("failed to write profile");
}

Result<StopFunc> Start(const Options& options, platform::log::Logger logger) {
  std::vector<StopFunc> steps;
  if (!options.CPUOutput.empty()) {
    BRINMOR_TRY_ASSIGN(StopFunc stop_cpu, StartCPU(options.CPUOutput, logger));
    steps.push_back(std::move(stop_cpu));
  }
  if (!options.BlockOutput.empty()) {
    prof::StartBlock();
    // The path is copied because options may be gone by the time the step runs. The profile is
    // taken while sampling is still on, and sampling is switched off afterwards.
    steps.push_back([path = options.BlockOutput, logger] {
      WriteProfile("block", path, logger);
      prof::StopBlock();
    });
  }
  if (!options.MemoryOutput.empty()) {
    auto run = std::make_shared<HeapRun>();
    if (prof::HeapProfilerAvailable()) {
      std::string dir = (std::filesystem::temp_directory_path() / "brinmor-heap-XXXXXX").string();
      // mkdtemp replaces the six X characters inside the string's own buffer, so from here on dir
      // holds the real folder name.
      if (::mkdtemp(dir.data()) != nullptr) {
        // Set before the profiler starts, so the stop step removes the folder even if StartHeap
        // fails.
        run->Dir = dir;
        Status started = prof::StartHeap(dir + "/interim");
        if (!started) logger.Warn().Err(started.error()).Msg("heap profiling did not start");
      } else {
        logger.Warn().Err(OSError("mkdtemp", dir, errno)).Msg("heap profiling did not start");
      }
    } else {
      logger.Warn().Msg("heap profiling needs the program to run on tcmalloc; the heap profile will hold no allocation");
    }
    // Added whether or not interim profiling started, so a requested heap file is attempted in
    // every case.
    steps.push_back([path = options.MemoryOutput, logger, run] {
      WriteProfile("heap", path, logger);
      prof::StopHeap();
      if (!run->Dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(run->Dir, ignored);
      }
    });
  }
  // Run once; a second call finds no steps left.
  auto pending = std::make_shared<std::vector<StopFunc>>(std::move(steps));
  return StopFunc([pending] {
    // The steps leave the shared list before the first one runs, so a step that called stop again
    // would find nothing. Copies of the StopFunc share this list too, and so run the steps once
    // between them.
    std::vector<StopFunc> steps = std::move(*pending);
    pending->clear();
    for (StopFunc& step : steps) step();
  });
}

}  // namespace brinmor::agent::profiling
