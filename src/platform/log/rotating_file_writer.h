#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log/logger.h"

namespace brinmor::platform::log {

struct RotatingFileOptions {
  std::string Filename;    // the log file's path, used as given
  int64_t MaxSize = 0;     // megabytes (1,048,576 bytes) at which the file is rotated; 0 means 100
  int MaxAge = 0;          // days a rotated file is kept; 0 means no age limit
  int MaxBackups = 0;      // rotated files kept; 0 means all
  bool LocalTime = false;  // rotated files are named by local time instead of UTC
  bool Compress = false;   // rotated files are compressed with gzip
  ClockFunc Clock;         // the time of rotation names and ages; the system clock when empty
};

// A log file that is moved aside when it would grow past its size limit.
//
// The file is opened at the first record, creating missing folders (0755) and the file (0600), or
// appending to an existing one. When a record would make the file larger than the limit, the file
// is renamed in its folder to <name>-<time><ext> (time as 2006-01-02T15-04-05.000, UTC unless
// LocalTime) and a new file with the old one's permission bits and owner is begun. A record larger
// than the limit is refused. After each rotation a background thread of the writer deletes rotated
// files beyond MaxBackups (newest kept) and older than MaxAge days, then gzips the rest when
// Compress is set; writers never wait for it.
class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Fails with "write length %d exceeds maximum file size %d" for a record over the limit.
  Status Write(std::string_view record) override;
  // Moves the current file aside now and begins a new one.
  Status Rotate();
  // Closes the current file; the next record opens it again.
  Status Close();
  // Blocks until the background cleanup and compression asked for so far have finished.
  void WaitMaintenance();

  const RotatingFileOptions& Options() const { return options_; }

 private:
  int64_t MaxBytes() const;
  std::chrono::system_clock::time_point Now() const;
  Status OpenExistingOrNew(int64_t write_len);
  Status OpenNew();
  Status RotateLocked();
  Status CloseLocked();
  void RequestMaintenance();
  void MaintenanceLoop();
  void RunMaintenance();

  RotatingFileOptions options_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  bool mill_stop_ = false;
  std::thread mill_thread_;  // started at the first rotation
};

std::shared_ptr<RotatingFileWriter> NewRotatingFileWriter(RotatingFileOptions options);

}  // namespace brinmor::platform::log
