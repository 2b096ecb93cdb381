/*
 * Checks RotatingFileWriter against real files in a temporary folder, with a clock the tests set
 * by hand so that the names of rotated files can be foretold to the millisecond. The fixture hands
 * out options with a 1 MiB limit and small helpers that list, read, unzip and stat what the writer
 * left behind. A typical test writes records or calls Rotate, then compares the folder's names and
 * contents with exact expectations. Where deletion or compression matters it calls WaitMaintenance
 * first, because that work runs on the writer's background thread.
 */
#include "platform/log/rotating_file_writer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::platform::log {
namespace BRINMOR_UNITY_ID {

using testing::ScopedTimeZone;

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One megabyte as the writer counts it, so it equals the MaxSize of 1 that the fixture sets.
constexpr int64_t kLimit = 1024 * 1024;
// 2024-05-01T13:04:05.123Z
constexpr int64_t kBaseMillis = 1714568645123;

// Fixture with a folder, a clock and a umask of its own for each test. Writers are locals of the
// test bodies, so they are destroyed before the clock and the folder they use.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // The umask is taken off the modes given when files and folders are created. Fixing it at 022
  // lets the exact 0755 and 0600 checks hold whatever the caller's setting is.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  RotatingFileOptions Options() {
    RotatingFileOptions o;
    o.Filename = dir_ + "/app.log";
    o.MaxSize = 1;
    // The clock reads now_ms_ through the fixture, so time stands still until a test calls
    // Advance. The counter is atomic because backup ages are worked out on the maintenance thread.
    o.Clock = [this] { return system_clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
    return o;
  }
  void Advance(int64_t ms) { now_ms_ += ms; }

  std::vector<std::string> Files(const std::string& dir) const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir gives names in no set order; sorting lets tests use ElementsAre. The time format
    // sorts by age, so older backups come first.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Files() const { return Files(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<not gzip>";
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // gzclose reports an error when the last read stopped in the middle of a gzip stream, so a
    // cut-off file is caught even if gzread itself never returned a negative count.
    int rc = gzclose(gz);
    if (n < 0 || rc != Z_OK) return "<corrupt gzip>";
    return out;
  }
  // Gives -1 when stat fails, which tests use to assert that a file does not exist.
  static int64_t Size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // The mask drops the file type bits and keeps the permission bits, so the result compares
    // directly with values such as 0640.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // A 1000-byte record that says which one it is.
  static std::string Record(int i) {
    // Padding to 999 characters plus the newline makes exactly 1000 bytes whatever the number of
    // digits in i, which the rotation arithmetic in the tests depends on.
    std::string r = "record " + std::to_string(i) + " ";
    r.resize(999, '.');
    return r + "\n";
  }
  static std::string Records(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += Record(i);
    return s;
  }

  // tmp_ must stay declared before dir_, since members are initialised in order of declaration and
  // dir_ is read from it.
  brinmor::testing::TempDir tmp_{"rotate"};
  const std::string dir_ = tmp_.Path().string();
  mode_t old_umask_ = 0;
  std::atomic<int64_t> now_ms_{kBaseMillis};
};

// 1048 records of 1000 bytes fit in 1 MiB, so records 1048, 2096 and 3144 each begin a new file.
TEST_F(RotatingFileWriterTest, StaysUnderLimitAndKeepsNewestBackups) {
  // 1048 records take 1,048,000 bytes, and one more would make 1,049,000, over 1,048,576. A backup
  // is named by the moment of its rotation, not by its first record: record 2096 is written 2096
  // seconds (34:56) after 13:04:05, so the file holding records 1048 to 2095 is named 13-39-01.
  RotatingFileOptions o = Options();
  o.MaxBackups = 2;
  RotatingFileWriter w(o);
  for (int i = 0; i < 3500; ++i) {
    // Record i is written i seconds after the base time, so the three rotations get different
    // names.
    if (i) Advance(1000);
    ASSERT_TRUE(w.Write(Record(i)).has_value()) << i;
    ASSERT_LE(Size(o.Filename), kLimit) << i;
  }
  w.WaitMaintenance();
  // The first rotation, at 13-21-33, made a third backup, which MaxBackups = 2 removes as the
  // oldest.
  EXPECT_THAT(Files(), ElementsAre("app-2024-05-01T13-39-01.123.log", "app-2024-05-01T13-56-29.123.log", "app.log"));
  EXPECT_EQ(Read(dir_ + "/app-2024-05-01T13-39-01.123.log"), Records(1048, 2096));
  EXPECT_EQ(Read(dir_ + "/app-2024-05-01T13-56-29.123.log"), Records(2096, 3144));
  EXPECT_EQ(Read(o.Filename), Records(3144, 3500));
}

TEST_F(RotatingFileWriterTest, CompressesBackupsToValidGzip) {
  RotatingFileOptions o = Options();
  o.Compress = true;
  RotatingFileWriter w(o);
  for (int i = 0; i < 2100; ++i) {
    // The clock moves only before the two records that cause a rotation; with a clock standing
    // still both backups would ask for the same name.
    if (i == 1048 || i == 2096) Advance(60 * 1000);
    ASSERT_TRUE(w.Write(Record(i)).has_value()) << i;
  }
  w.WaitMaintenance();
  EXPECT_THAT(Files(), ElementsAre("app-2024-05-01T13-05-05.123.log.gz", "app-2024-05-01T13-06-05.123.log.gz",
                                   "app.log"));
  EXPECT_EQ(Gunzip(dir_ + "/app-2024-05-01T13-05-05.123.log.gz"), Records(0, 1048));
  EXPECT_EQ(Gunzip(dir_ + "/app-2024-05-01T13-06-05.123.log.gz"), Records(1048, 2096));
  // The log was created with mode 0600, and its compressed copy must not be readable by more users
  // than that.
  EXPECT_EQ(Mode(dir_ + "/app-2024-05-01T13-05-05.123.log.gz"), 0600u);
}

TEST_F(RotatingFileWriterTest, RefusesRecordLargerThanLimit) {
  RotatingFileOptions o = Options();
  RotatingFileWriter w(o);
  Status st = w.Write(std::string(kLimit + 1, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write length 1048577 exceeds maximum file size 1048576");
  // The refusal comes before the file is opened, so not even an empty log is left.
  EXPECT_EQ(Size(o.Filename), -1);

  // A record of exactly the limit fits; the next byte begins a new file.
  ASSERT_TRUE(w.Write(std::string(kLimit - 1, 'y') + "\n").has_value());
  EXPECT_EQ(Size(o.Filename), kLimit);
  EXPECT_THAT(Files(), ElementsAre("app.log"));
  ASSERT_TRUE(w.Write("z\n").has_value());
  EXPECT_EQ(Read(o.Filename), "z\n");
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(RotatingFileWriterTest, OversizeRecordThroughLoggerIsReported) {
  RotatingFileOptions o = Options();
  Logger logger(NewRotatingFileWriter(o));
  ::testing::internal::CaptureStderr();
  // The blob alone fills the limit, so the JSON around it pushes the record over. The exact length
  // depends on the other fields, hence only the start and end of the message are compared.
  logger.Info().Str("blob", std::string(kLimit, 'x')).Send();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("log: failed to write record: write length 1048"));
  EXPECT_THAT(err, ::testing::EndsWith(" exceeds maximum file size 1048576\n"));
}

TEST_F(RotatingFileWriterTest, CreatesFoldersAndFileWithTheirModes) {
  RotatingFileOptions o = Options();
  o.Filename = dir_ + "/a/b/app.log";
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("one\n").has_value());
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(o.Filename), 0600u);
  EXPECT_EQ(Read(o.Filename), "one\n");
}

TEST_F(RotatingFileWriterTest, AppendsToExistingFileAndRotationKeepsItsMode) {
  RotatingFileOptions o = Options();
  { std::ofstream(o.Filename) << "old\n"; }
  // 0640 differs from the 0600 given to new files, so finding it after the rotation shows that it
  // was carried over from the old file.
  ASSERT_EQ(::chmod(o.Filename.c_str(), 0640), 0);
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("new\n").has_value());
  EXPECT_EQ(Read(o.Filename), "old\nnew\n");
  ASSERT_TRUE(w.Rotate().has_value());
  ASSERT_TRUE(w.Write("after\n").has_value());
  EXPECT_EQ(Mode(o.Filename), 0640u);
  EXPECT_EQ(Read(o.Filename), "after\n");
  EXPECT_EQ(Read(dir_ + "/app-2024-05-01T13-04-05.123.log"), "old\nnew\n");
}

TEST_F(RotatingFileWriterTest, ExistingFileNearLimitIsRotatedBeforeFirstRecord) {
  RotatingFileOptions o = Options();
  { std::ofstream(o.Filename) << std::string(kLimit - 2, 'o'); }
  // The file holds 1,048,574 bytes and the record has 4, which would make 1,048,578, two over the
  // limit. The size of a file found on disk therefore has to count from the first write.
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("abc\n").has_value());
  EXPECT_EQ(Read(o.Filename), "abc\n");
  EXPECT_EQ(Size(dir_ + "/app-2024-05-01T13-04-05.123.log"), kLimit - 2);

  // A first record that fills the existing file exactly is appended to it.
  RotatingFileOptions exact = Options();
  exact.Filename = dir_ + "/exact/app.log";
  ::mkdir((dir_ + "/exact").c_str(), 0755);
  { std::ofstream(exact.Filename) << std::string(kLimit - 4, 'o'); }
  RotatingFileWriter fills(exact);
  ASSERT_TRUE(fills.Write("abc\n").has_value());
  EXPECT_EQ(Size(exact.Filename), kLimit);
  EXPECT_THAT(Files(dir_ + "/exact"), ElementsAre("app.log"));
}

TEST_F(RotatingFileWriterTest, WithoutAMaxSizeTheLimitIs100Megabytes) {
  RotatingFileOptions o = Options();
  o.MaxSize = 0;
  RotatingFileWriter w(o);
  // 100 * 1,048,576 + 1 is 104,857,601 bytes, the smallest record that the default limit refuses.
  Status st = w.Write(std::string(100 * kLimit + 1, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write length 104857601 exceeds maximum file size 104857600");
}

TEST_F(RotatingFileWriterTest, BackupNamesUseUtcOrLocalTime) {
  struct Case {
    const char* Name;
    bool Local;
    const char* Tz;
    const char* Filename;
    const char* Want;
  };
  // POSIX TZ offsets count westward, so XYZ-2 is two hours ahead of UTC and 13:04 becomes 15:04
  // local. The utc case uses the same zone to show that it has no effect unless LocalTime is set.
  const Case cases[] = {
      {"utc", false, "XYZ-2", "app.log", "app-2024-05-01T13-04-05.123.log"},
      {"local", true, "XYZ-2", "app.log", "app-2024-05-01T15-04-05.123.log"},
      {"no extension", false, "UTC0", "service", "service-2024-05-01T13-04-05.123"},
      {"last dot only", false, "UTC0", "app.json.log", "app.json-2024-05-01T13-04-05.123.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the writer, so the old zone comes back only after the writer is destroyed.
    ScopedTimeZone tz(c.Tz);
    std::string sub = dir_ + "/" + c.Name;
    RotatingFileOptions o = Options();
    o.Filename = sub + "/" + c.Filename;
    o.LocalTime = c.Local;
    RotatingFileWriter w(o);
    ASSERT_TRUE(w.Write("x\n").has_value());
    ASSERT_TRUE(w.Rotate().has_value());
    EXPECT_THAT(Files(sub), UnorderedElementsAre(c.Want, c.Filename));
  }
}

TEST_F(RotatingFileWriterTest, DeletesBackupsOlderThanMaxAge) {
  RotatingFileOptions o = Options();
  o.MaxAge = 7;
  // Now is 2024-05-01T13:04:05.123, so the files rotated before 2024-04-24T13:04:05.123 go.
  for (const char* name : {"app-2024-04-21T13-04-05.123.log", "app-2024-04-20T00-00-00.000.log.gz",
                           "app-2024-04-24T13-04-05.122.log", "app-2024-04-24T13-04-05.123.log",
                           "app-2024-04-24T20-00-00.000.log", "app-2024-04-30T13-04-05.123.log",
                           "app-notatime.log", "other-2024-01-01T00-00-00.000.log"})
    std::ofstream(dir_ + "/" + name) << "x";
  // The files were created just now, so only the times in their names can make them old.
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("x\n").has_value());
  ASSERT_TRUE(w.Rotate().has_value());
  w.WaitMaintenance();
  // The age limit is strict: the backup of 13-04-05.122 is one millisecond too old and goes, while
  // 13-04-05.123, exactly seven days old, stays. Names without a valid time or with another prefix
  // are not taken for backups and are left alone.
  EXPECT_THAT(Files(), ElementsAre("app-2024-04-24T13-04-05.123.log", "app-2024-04-24T20-00-00.000.log",
                                   "app-2024-04-30T13-04-05.123.log", "app-2024-05-01T13-04-05.123.log",
                                   "app-notatime.log", "app.log", "other-2024-01-01T00-00-00.000.log"));
}

TEST_F(RotatingFileWriterTest, MaxBackupsCountsFileAndCompressedCopyOnce) {
  RotatingFileOptions o = Options();
  o.MaxBackups = 1;
  for (const char* name : {"app-2024-05-01T10-00-00.000.log", "app-2024-05-01T10-00-00.000.log.gz"})
    std::ofstream(dir_ + "/" + name) << "x";
  Advance(-1000 * 3600);  // rotation at 12:04:05.123, newer than the files above
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("x\n").has_value());
  ASSERT_TRUE(w.Rotate().has_value());
  w.WaitMaintenance();
  // The new backup fills the single place, so the 10:00 backup goes in both its plain and its
  // compressed form.
  EXPECT_THAT(Files(), ElementsAre("app-2024-05-01T12-04-05.123.log", "app.log"));
}

}  // namespace
}  // namespace brinmor::platform::log
