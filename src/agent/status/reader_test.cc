#include "agent/status/reader.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>

#include "agent/status/files.h"
#include "agent/status/instance.h"
#include "agent/status/testing_internal.h"
#include "platform/record/json.h"

namespace brinmor::agent::status {
namespace {

using testing::Exists;
using testing::LockHolder;
using testing::MakeOld;
using testing::TempDir;
using testing::WriteFile;

constexpr auto kOld = std::chrono::seconds(60);

std::string ID(char c) { return std::string(32, c); }

// What another agent would have left: a document (when host is given) and a lock file that
// nobody holds, old enough not to be a starting agent's.
struct Left {
  std::string id = {};
  std::optional<std::string> host = std::nullopt;
  std::string boot = "other-boot";
  int schema = 1;
  const char* started = "2026-12-15T22:00:00Z";
  bool lock = true;
};

void Leave(const TempDir& dir, const Left& l) {
  std::string base = dir / "agent-" + l.id;
  if (l.host) {
    Document doc;
    doc.SchemaVersion = l.schema;
    doc.InstanceID = l.id;
    doc.Hostname = *l.host;
    doc.BootID = l.boot;
    doc.StartedAt = *Time::Parse(l.started);
    WriteFile(base + ".json", platform::record::ToJsonText(doc, 2));
  }
  if (l.lock) {
    WriteFile(base + ".lock", "");
    MakeOld(base + ".lock", kOld);
  }
}

std::string ThisHost() { return internal::LocalMachine().hostname; }

std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Message());
  return out;
}

TEST(StatusReadDirTest, JudgesEachAgentByItsLockAndMachine) {
  TempDir dir;
  std::string host = ThisHost();
  std::string boot = internal::BootID();
  ASSERT_FALSE(host.empty());
  Leave(dir, {.id = ID('1'), .host = host, .started = "2026-12-15T22:00:01Z"});
  Leave(dir, {.id = ID('2'), .host = "elsewhere", .started = "2026-12-15T22:00:02Z"});
  Leave(dir, {.id = ID('3'), .host = host, .started = "2026-12-15T22:00:03Z", .lock = false});
  Leave(dir, {.id = ID('4'), .host = "elsewhere", .started = "2026-12-15T22:00:04Z"});
  LockHolder other_process(dir / "agent-" + ID('4') + ".lock");
  ASSERT_TRUE(other_process.Locked());
  // Another host name on this same kernel (a container sharing the folder): its lock counts.
  if (!boot.empty()) Leave(dir, {.id = ID('5'), .host = "container", .boot = boot, .started = "2026-12-15T22:00:05Z"});
  auto own = Instance::Open(dir.Path());
  ASSERT_TRUE(own.has_value());
  Document mine;
  mine.Hostname = host;
  mine.StartedAt = *Time::Parse("2026-12-15T22:00:06Z");
  ASSERT_TRUE((*own)->Write(mine).has_value());

  struct Want {
    const char* name;
    std::string id;
    std::string_view liveness;
  };
  std::vector<Want> wants = {
      {"free lock of this host", ID('1'), kStale},
      {"free lock of another machine", ID('2'), kUnknown},
      {"no lock file, this host", ID('3'), kStale},
      {"held by another process", ID('4'), kLive},
  };
  if (!boot.empty()) wants.push_back({"same kernel, other host name", ID('5'), kStale});
  wants.push_back({"our own running instance", (*own)->ID(), kLive});

  auto read = ReadDir(dir.Path());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(Messages(read->problems), std::vector<std::string>{});
  ASSERT_EQ(read->entries.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(read->entries[i].InstanceID, wants[i].id);
    EXPECT_EQ(read->entries[i].Liveness, wants[i].liveness);
    EXPECT_EQ(read->entries[i].Path, dir / "agent-" + wants[i].id + ".json");
  }

  // The holder dies without cleaning up: its agent now reads as stopped... on its own machine
  // only, which "elsewhere" is not.
  other_process.End();
  Leave(dir, {.id = ID('6'), .host = host, .started = "2026-12-15T22:00:07Z"});
  LockHolder dying(dir / "agent-" + ID('6') + ".lock");
  ASSERT_TRUE(dying.Locked());
  auto during = ReadDir(dir.Path());
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->entries.back().Liveness, kLive);
  dying.End();
  auto after = ReadDir(dir.Path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->entries.back().InstanceID, ID('6'));
  EXPECT_EQ(after->entries.back().Liveness, kStale);
  auto four = std::find_if(after->entries.begin(), after->entries.end(), [](const Entry& e) { return e.InstanceID == ID('4'); });
  ASSERT_NE(four, after->entries.end());
  EXPECT_EQ(four->Liveness, kUnknown);
}

TEST(StatusReadDirTest, ReportsBadFilesAndNeverOpensForeignNames) {
  TempDir dir;
  Leave(dir, {.id = ID('a'), .host = "h", .schema = 2});
  Leave(dir, {.id = ID('b'), .host = "h", .started = "2026-12-15T22:00:09Z"});
  Leave(dir, {.id = ID('c'), .host = "h", .started = "2026-12-15T22:00:09Z"});
  Leave(dir, {.id = ID('0'), .host = "h", .started = "2026-12-15T22:00:10Z"});
  WriteFile(dir / "agent-" + ID('d') + ".json", "{not json");
  // A document naming another instance than its file.
  Leave(dir, {.id = ID('e'), .host = "h"});
  WriteFile(dir / "agent-" + ID('e') + ".json", R"({"schema_version":1,"instance_id":"../elsewhere"})");
  // None of these is ours to open: a name that is no identifier, a folder, a symbolic link, a
  // pipe (which would block a reader), another program's file.
  WriteFile(dir / "agent-not-an-id.json", R"({"schema_version":1,"instance_id":"x"})");
  ASSERT_EQ(::mkdir((dir / "agent-" + ID('f') + ".json").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "agent-" + ID('b') + ".json").c_str(), (dir / "agent-" + ID('7') + ".json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "agent-" + ID('8') + ".json").c_str(), 0600), 0);
  WriteFile(dir / "notes.json", "{}");
  WriteFile(dir / "agent-" + ID('9') + ".json.tmp", "{half");

  auto read = ReadDir(dir.Path());
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> ids;
  for (const auto& e : read->entries) ids.push_back(e.InstanceID);
  // Equal start times keep the order of the file names.
  EXPECT_EQ(ids, (std::vector<std::string>{ID('b'), ID('c'), ID('0')}));
  std::string a = dir / "agent-" + ID('a') + ".json";
  std::string d = dir / "agent-" + ID('d') + ".json";
  std::string e = dir / "agent-" + ID('e') + ".json";
  std::string l = dir / "agent-" + ID('7') + ".json";
  std::string p = dir / "agent-" + ID('8') + ".json";
  auto problems = Messages(read->problems);
  ASSERT_EQ(problems.size(), 5u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], l + ": not a status file: a symbolic link");
  EXPECT_EQ(problems[1], p + ": not a status file: not a regular file");
  EXPECT_EQ(problems[2], a + ": schema version 2 is newer than this version reads (1)");
  EXPECT_TRUE(problems[3].starts_with(d + ": not a status file: ")) << problems[3];
  EXPECT_EQ(problems[4], e + ": instance id \"../elsewhere\" does not match the file name");
}

TEST(StatusReadDirTest, AMissingFolderIsEmpty) {
  TempDir dir;
  auto read = ReadDir(dir / "never-made");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->entries.empty());
  EXPECT_TRUE(read->problems.empty());
  auto pruned = PruneInstances(dir / "never-made", true, "");
  ASSERT_TRUE(pruned.has_value());
  EXPECT_TRUE(pruned->pruned.empty());
}

TEST(StatusPruneTest, RemovesOnlyWhatStoppedAgentsLeft) {
  std::string host = ThisHost();
  struct Case {
    const char* name;
    Left left;
    bool force;
    bool hold;        // another process holds the lock
    bool fresh_lock;  // the lock file was just made
    bool temp;        // a temporary file was left
    std::string prefix;
    bool pruned;
  };
  const std::string ab = "ab" + ID('1').substr(2);
  const Case cases[] = {
      {"stopped agent of this host", {.id = ID('1'), .host = host}, false, false, false, true, "", true},
      {"running agent", {.id = ID('1'), .host = host}, false, true, false, false, "", false},
      {"running agent, forced", {.id = ID('1'), .host = host}, true, true, false, false, "", false},
      {"running agent of another machine, forced", {.id = ID('1'), .host = "elsewhere"}, true, true, false, false, "",
       false},
      {"stopped agent of another machine", {.id = ID('1'), .host = "elsewhere"}, false, false, false, false, "", false},
      {"stopped agent of another machine, forced", {.id = ID('1'), .host = "elsewhere"}, true, false, false, false, "",
       true},
      {"newer schema", {.id = ID('1'), .host = host, .schema = 2}, true, false, false, false, "", false},
      {"a lock file made moments ago, no document", {.id = ID('1'), .lock = false}, false, false, true, false, "",
       false},
      {"a lock file made moments ago, stopped agent", {.id = ID('1'), .host = host, .lock = false}, true, false, true,
       false, "", false},
      {"an old free lock without a document", {.id = ID('1')}, false, false, false, false, "", true},
      {"only a temporary file", {.id = ID('1'), .lock = false}, false, false, false, true, "", true},
      {"outside the prefix", {.id = ID('1'), .host = host}, false, false, false, false, "ab", false},
      {"inside the prefix", {.id = ab, .host = host}, false, false, false, false, "ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Leave(dir, c.left);
    std::string base = dir / "agent-" + c.left.id;
    if (c.temp) WriteFile(base + ".json.tmp", "{half");
    if (c.fresh_lock) WriteFile(base + ".lock", "");
    std::optional<LockHolder> holder;
    if (c.hold) {
      holder.emplace(base + ".lock");
      ASSERT_TRUE(holder->Locked());
    }
    // Files that are not an agent's stay whatever happens.
    WriteFile(dir / "agent-zz.lock", "");
    MakeOld(dir / "agent-zz.lock", kOld);

    auto got = PruneInstances(dir.Path(), c.force, c.prefix);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->err) << got->err.Message();
    bool gone = !Exists(base + ".json") && !Exists(base + ".lock") && !Exists(base + ".json.tmp");
    EXPECT_EQ(gone, c.pruned);
    if (c.pruned) {
      ASSERT_EQ(got->pruned.size(), 1u);
      EXPECT_EQ(got->pruned[0].InstanceID, c.left.id);
      EXPECT_EQ(got->pruned[0].Hostname, c.left.host.value_or(""));
    } else {
      EXPECT_TRUE(got->pruned.empty());
    }
    EXPECT_TRUE(Exists(dir / "agent-zz.lock"));
  }
}

TEST(StatusPruneTest, PruneKeepsOwnInstanceAndTakesStoppedOnesInOrder) {
  TempDir dir;
  std::string host = ThisHost();
  Leave(dir, {.id = ID('c'), .host = host});
  Leave(dir, {.id = ID('a'), .host = host});
  auto own = Instance::Open(dir.Path());
  ASSERT_TRUE(own.has_value());
  Document mine;
  mine.Hostname = host;
  ASSERT_TRUE((*own)->Write(mine).has_value());
  MakeOld(dir / "agent-" + (*own)->ID() + ".lock", kOld);
  auto got = Prune(dir.Path());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->pruned.size(), 2u);
  EXPECT_EQ(got->pruned[0].InstanceID, ID('a'));
  EXPECT_EQ(got->pruned[1].InstanceID, ID('c'));
  EXPECT_TRUE(Exists((*own)->Path()));
}

}  // namespace
}  // namespace brinmor::agent::status
