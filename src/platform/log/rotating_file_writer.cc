/*
 * Appends records to a log file and, when the next one would take it past the size limit, renames
 * the file to a backup with the time in its name and starts a new one. Write opens the file on
 * first use and rotates under mu_, which guards fd_ and size_. A rotation then asks a background
 * thread, governed by the mill_ members under mill_mu_, to delete surplus backups and compress the
 * rest. Backups are recognised by name alone, so BackupTime and ParseBackupTime must agree on the
 * format.
 */
#include "platform/log/rotating_file_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/base/defer.h"
#include "platform/log/fd_writer.h"
#include "platform/log/time_internal.h"

namespace brinmor::platform::log {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
// In megabytes; used when MaxSize is zero or negative.
constexpr int64_t kDefaultMaxSize = 100;
constexpr std::string_view kCompressSuffix = ".gz";
constexpr size_t kBackupTimeLength = 23;  // 2006-01-02T15-04-05.000

// Must run before any other call that could change errno.
std::string Errno() { return strerror(errno); }

struct PathParts {
  std::string Dir;     // "" for the current folder
  std::string Prefix;  // base name without its extension
  std::string Ext;     // the extension with its dot, or ""
  std::string Base;
};

// Cuts at the last slash and the last dot: "logs/app.1.log" gives "logs", "app.1" and ".log". For
// "/app" the folder stays "/" rather than becoming empty, which would mean the current folder.
PathParts Split(const std::string& path) {
  PathParts p;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    p.Base = path;
  } else {
    p.Dir = path.substr(0, slash == 0 ? 1 : slash);
    p.Base = path.substr(slash + 1);
  }
  auto dot = p.Base.rfind('.');
  if (dot == std::string::npos) {
    p.Prefix = p.Base;
  } else {
    p.Prefix = p.Base.substr(0, dot);
    p.Ext = p.Base.substr(dot);
  }
  return p;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Makes missing parents first, stopping at a folder that exists or at a path with no further
// slash. EEXIST is accepted because another process may create the folder between the stat and the
// mkdir.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("can't make directories for new logfile: %s is not a directory", dir);
  }
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) BRINMOR_TRY(MakeDirs(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Errorf("can't make directories for new logfile: %s", Errno());
  return Ok();
}

// Zero padding keeps the text at kBackupTimeLength, as in 2024-05-01T13-04-05.250.
std::string BackupTime(std::chrono::system_clock::time_point t, bool local) {
  auto [tm, frac] = internal::BreakDown<std::chrono::milliseconds>(t, local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Reads the time of a backup name; false when the text is not one.
bool ParseBackupTime(std::string_view s, bool local, std::chrono::system_clock::time_point* out) {
  // kShape has the same length, so this check also keeps the loop below within it.
  if (s.size() != kBackupTimeLength) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  // Needs no checks of its own, since the shape test has already proved these positions to be
  // digits.
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  // Lets mktime work out whether summer time applied. local must match the setting the name was
  // written with, or the time comes out shifted by the zone's offset.
  tm.tm_isdst = -1;
  time_t tt = local ? mktime(&tm) : timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Time is read from the name, not from the file's own timestamps; Name has no folder.
struct Backup {
  std::chrono::system_clock::time_point Time;
  std::string Name;
  bool Compressed;
};

// src is removed only after dst has been written and closed without error. When the copy fails,
// dst is deleted and src stays, so the log text is not lost.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("failed to open log file: %s", Errno());
  Defer close_in([in] { ::close(in); });
  struct stat st {};
  if (::fstat(in, &st) != 0) return Errorf("failed to stat log file: %s", Errno());
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return Errorf("failed to open compressed log file: %s", Errno());
  (void)::fchmod(out, mode);
  (void)::fchown(out, st.st_uid, st.st_gid);  // keeps the owner where we may; not required
  gzFile gz = gzdopen(out, "wb");
  // Until gzdopen succeeds the descriptor is still ours to close; afterwards gzclose closes it.
  if (gz == nullptr) {
    ::close(out);
    ::unlink(dst.c_str());
    return Error("failed to start gzip stream");
  }
  std::vector<char> buf(64 * 1024);
  Status st_copy = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st_copy = Errorf("failed to read log file: %s", Errno());
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      st_copy = Error("failed to write compressed log file");
      break;
    }
  }
  // Runs after a failed copy too, to free the stream, but its result counts only when the copy
  // succeeded, so the first error is the one reported.
  int rc = gzclose(gz);  // closes `out`
  if (st_copy && rc != Z_OK) st_copy = Error("failed to close compressed log file");
  if (!st_copy) {
    ::unlink(dst.c_str());
    return st_copy;
  }
  if (::unlink(src.c_str()) != 0) return Errorf("failed to remove log file: %s", Errno());
  return Ok();
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  // Joined with mill_mu_ released, because the loop needs that lock to see the stop flag. A pass
  // already requested still runs first.
  if (mill_thread_.joinable()) mill_thread_.join();
  std::lock_guard lock(mu_);
  (void)CloseLocked();
}

int64_t RotatingFileWriter::MaxBytes() const {
  return (options_.MaxSize > 0 ? options_.MaxSize : kDefaultMaxSize) * kMegabyte;
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.Clock ? options_.Clock() : std::chrono::system_clock::now();
}

// A record is never split over two files. With a MaxSize of 1 the limit is 1048576 bytes: at size
// 1048570 a record of 6 bytes still fits, one of 10 goes to a new file. A record larger than the
// limit is refused before any file is touched.
Status RotatingFileWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(record.size());
  if (n > MaxBytes()) return Errorf("write length %d exceeds maximum file size %d", n, MaxBytes());
  if (fd_ < 0) BRINMOR_TRY(OpenExistingOrNew(n));
  if (size_ + n > MaxBytes()) BRINMOR_TRY(RotateLocked());
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t w = ::write(fd_, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", options_.Filename, Errno());
    }
    // Counted per partial write, so size_ matches the bytes written even if a later part fails.
    size_ += w;
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

Status RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Status RotatingFileWriter::CloseLocked() {
  if (fd_ < 0) return Ok();
  // Cleared before closing, so a failed close is not tried again on the same number and the next
  // Write opens the file anew.
  int fd = std::exchange(fd_, -1);
  size_ = 0;
  if (::close(fd) != 0) return Errorf("close %s: %s", options_.Filename, Errno());
  return Ok();
}

// Called with mu_ held. If OpenNew fails, fd_ stays -1 and the next Write tries to open again.
Status RotatingFileWriter::RotateLocked() {
  BRINMOR_TRY(CloseLocked());
  BRINMOR_TRY(OpenNew());
  RequestMaintenance();
  return Ok();
}

// Continues a file left by an earlier run, counting its present size towards the limit. If the
// record would not fit, the file is rotated before it is ever opened.
Status RotatingFileWriter::OpenExistingOrNew(int64_t write_len) {
  struct stat st {};
  if (::stat(options_.Filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Errorf("error getting log file info: %s", Errno());
  }
  if (st.st_size + write_len > MaxBytes()) return RotateLocked();
  int fd = ::open(options_.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // an existing file we cannot open is moved aside
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

// Moves an existing file aside, app.log becoming for example app-2024-05-01T13-04-05.250.log, and
// gives the new one the same permissions. A first file gets 0600. Expects fd_ to be closed
// already, since it is overwritten here.
Status RotatingFileWriter::OpenNew() {
  const std::string& name = options_.Filename;
  PathParts parts = Split(name);
  BRINMOR_TRY(MakeDirs(parts.Dir));

  mode_t mode = 0600;
  bool keep_owner = false;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_owner = true;
    std::string backup = Join(parts.Dir, parts.Prefix + "-" + BackupTime(Now(), options_.LocalTime) + parts.Ext);
    if (::rename(name.c_str(), backup.c_str()) != 0) return Errorf("can't rename log file: %s", Errno());
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("can't open new logfile: %s", Errno());
  (void)::fchmod(fd, mode);  // exact bits, whatever the umask
  if (keep_owner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)::fchown(fd, st.st_uid, st.st_gid);  // only possible with privileges; not required
  fd_ = fd;
  size_ = 0;
  return Ok();
}

// Starts the thread on the first request. The request is a flag, not a count, so several rotations
// during one pass lead to a single further pass. Rotation calls this holding mu_, so code holding
// mill_mu_ must not take mu_.
void RotatingFileWriter::RequestMaintenance() {
  {
    std::lock_guard lock(mill_mu_);
    mill_pending_ = true;
    if (!mill_thread_.joinable()) {
      try {
        mill_thread_ = std::thread([this] { MaintenanceLoop(); });
      } catch (const std::system_error& e) {
        mill_pending_ = false;  // cleanup waits for the next rotation
        (void)WriteAll(2, std::string("log: can't start log file cleanup: ") + e.what() + "\n");
      }
    }
  }
  mill_cv_.notify_all();
}

void RotatingFileWriter::WaitMaintenance() {
  std::unique_lock lock(mill_mu_);
  // Both flags are needed: during a pass the request is already cleared but the work is not done.
  mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_running_; });
}

void RotatingFileWriter::MaintenanceLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    if (!mill_pending_) return;  // stopping with nothing left to do
    // Cleared before the pass, so a rotation that happens meanwhile sets it again and gets a pass
    // of its own.
    mill_pending_ = false;
    mill_running_ = true;
    // Released while files are deleted and compressed, or a rotating Write would wait for that
    // work.
    lock.unlock();
    RunMaintenance();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

// Reads the folder afresh on every pass and uses neither fd_ nor size_, so it runs without mu_.
void RotatingFileWriter::RunMaintenance() {
  if (options_.MaxBackups <= 0 && options_.MaxAge <= 0 && !options_.Compress) return;
  PathParts parts = Split(options_.Filename);
  std::vector<Backup> backups;
  {
    DIR* dir = ::opendir(parts.Dir.empty() ? "." : parts.Dir.c_str());
    if (dir == nullptr) {
      (void)WriteAll(2, "log: can't read log file directory: " + Errno() + "\n");
      return;
    }
    Defer close_dir([dir] { ::closedir(dir); });
    const std::string start = parts.Prefix + "-";
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n == parts.Base || !n.starts_with(start)) continue;
      struct stat st {};
      if (::stat(Join(parts.Dir, std::string(n)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool compressed = false;
      std::string_view rest = n.substr(start.size());
      // The compressed form is tested first: with an empty Ext the second test matches any name,
      // and the ".gz" left in rest would spoil the time.
      if (rest.ends_with(parts.Ext + std::string(kCompressSuffix))) {
        compressed = true;
        rest.remove_suffix(parts.Ext.size() + kCompressSuffix.size());
      } else if (rest.ends_with(parts.Ext)) {
        rest.remove_suffix(parts.Ext.size());
      } else {
        continue;
      }
      std::chrono::system_clock::time_point t;
      // Leaves alone files that merely share the prefix, such as app-old.log.
      if (!ParseBackupTime(rest, options_.LocalTime, &t)) continue;
      backups.push_back({t, std::string(n), compressed});
    }
  }
  // Newest first, so the count limit below keeps the newest; the name settles equal times.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Name > b.Name;
  });

  std::vector<Backup> remove;
  std::vector<Backup> remaining;
  if (options_.MaxBackups > 0) {
    // A file and its compressed copy count as one backup.
    std::vector<std::string> kept;
    // With MaxBackups 2 and, newest first, A.log.gz, A.log, B.log and C.log, the first two share a
    // stem and count once, B.log is the second, and C.log makes three and is removed.
    for (const Backup& b : backups) {
      std::string stem = b.Compressed ? b.Name.substr(0, b.Name.size() - kCompressSuffix.size()) : b.Name;
      if (std::find(kept.begin(), kept.end(), stem) == kept.end()) kept.push_back(stem);
      if (kept.size() > static_cast<size_t>(options_.MaxBackups))
        remove.push_back(b);
      else
        remaining.push_back(b);
    }
  } else {
    remaining = backups;
  }
  if (options_.MaxAge > 0) {
    // MaxAge is in days of 24 hours; a backup exactly at the cutoff is kept.
    auto cutoff = Now() - std::chrono::hours(24) * options_.MaxAge;
    std::vector<Backup> young;
    for (const Backup& b : remaining) {
      if (b.Time < cutoff)
        remove.push_back(b);
      else
        young.push_back(b);
    }
    remaining = std::move(young);
  }
  for (const Backup& b : remove) {
    // A file that is already gone is the result wanted, so ENOENT is not reported.
    if (::unlink(Join(parts.Dir, b.Name).c_str()) != 0 && errno != ENOENT)
      (void)WriteAll(2, "log: can't remove old log file " + b.Name + ": " + Errno() + "\n");
  }
  if (!options_.Compress) return;
  // A backup that fails to compress keeps its plain name, so the next pass tries it again.
  for (const Backup& b : remaining) {
    if (b.Compressed) continue;
    std::string src = Join(parts.Dir, b.Name);
    if (Status st = CompressFile(src, src + std::string(kCompressSuffix)); !st)
      (void)WriteAll(2, "log: can't compress " + b.Name + ": " + st.error().Message() + "\n");
  }
}

std::shared_ptr<RotatingFileWriter> NewRotatingFileWriter(RotatingFileOptions options) {
  return std::make_shared<RotatingFileWriter>(std::move(options));
}

}  // namespace brinmor::platform::log
