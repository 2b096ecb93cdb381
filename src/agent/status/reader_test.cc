/*
 * Tests how a folder of agent files is read and pruned, on real files with real locks. Leave
 * plants what a stopped agent would have left, LockHolder makes a child process hold a lock, and
 * Instance plays a running agent inside the test process. ReadDir then has to judge each document
 * by its lock and its machine, and PruneInstances has to delete just what can be shown to have
 * stopped. Files are planted before the lock on them is taken, and a lock is released before the
 * read that should see it free.
 */
#include "agent/status/reader.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>

#include "agent/status/files.h"
#include "agent/status/instance.h"
#include "agent/status/testing_internal.h"
#include "platform/record/json.h"

namespace brinmor::agent::status {
namespace BRINMOR_UNITY_ID {

using testing::Exists;
using testing::LockHolder;
using testing::MakeOld;
using testing::TempDir;
using testing::WriteFile;

// Age given to planted lock files. Pruning spares a lock file made moments ago, since its agent
// may still be starting, so a planted lock has to look older than that.
constexpr auto kOld = std::chrono::seconds(60);

// A 32-character identifier made of one repeated character, so file names sort by that character:
// digits come before letters, and ID('7') before ID('a').
std::string ID(char c) { return std::string(32, c); }

// What another agent would have left: a document (when host is given) and a lock file that
// nobody holds, old enough not to be a starting agent's.
struct Left {
  std::string Id = {};
  std::optional<std::string> Host = std::nullopt;
  std::string Boot = "other-boot";
  int Schema = 1;
  const char* Started = "2026-12-15T22:00:00Z";
  bool Lock = true;
};

// Writes the document first and then the lock file, each only if asked for. Without a Host there
// is no document, which gives a lone lock, or nothing at all when Lock is false too. Started must
// be a valid time, because the parse result is dereferenced unchecked.
void Leave(const TempDir& dir, const Left& l) {
  std::string base = dir.File("agent-") + l.Id;
  if (l.Host) {
    Document doc;
    doc.SchemaVersion = l.Schema;
    doc.InstanceID = l.Id;
    doc.Hostname = *l.Host;
    doc.BootID = l.Boot;
    doc.StartedAt = *Time::Parse(l.Started);
    WriteFile(base + ".json", platform::record::ToJsonText(doc, 2));
  }
  if (l.Lock) {
    WriteFile(base + ".lock", "");
    // Has to follow the write, which sets the modification time to now.
    MakeOld(base + ".lock", kOld);
  }
}

std::string ThisHost() { return internal::LocalMachine().Hostname; }

std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Message());
  return out;
}

// The start times rise from 22:00:01 to 22:00:06 in the order of the wants table, and entries come
// back sorted by start time, so entry i can be compared with want i.
TEST(StatusReadDirTest, JudgesEachAgentByItsLockAndMachine) {
  TempDir dir;
  std::string host = ThisHost();
  std::string boot = internal::BootID();
  ASSERT_FALSE(host.empty());
  Leave(dir, {.Id = ID('1'), .Host = host, .Started = "2026-12-15T22:00:01Z"});
  Leave(dir, {.Id = ID('2'), .Host = "elsewhere", .Started = "2026-12-15T22:00:02Z"});
  Leave(dir, {.Id = ID('3'), .Host = host, .Started = "2026-12-15T22:00:03Z", .Lock = false});
  Leave(dir, {.Id = ID('4'), .Host = "elsewhere", .Started = "2026-12-15T22:00:04Z"});
  // This document names another machine, where a free lock would prove nothing. A held lock does
  // prove that the agent runs, so the expected verdict is live and not unknown.
  LockHolder other_process(dir.File("agent-") + ID('4') + ".lock");
  ASSERT_TRUE(other_process.Locked());
  // Another host name on this same kernel (a container sharing the folder): its lock counts.
  if (!boot.empty()) Leave(dir, {.Id = ID('5'), .Host = "container", .Boot = boot, .Started = "2026-12-15T22:00:05Z"});
  // An instance in this very process holds its lock here, so the reader must also report live when
  // the holder is the reading process itself.
  auto own = Instance::Open(dir.Path().string());
  ASSERT_TRUE(own.has_value());
  Document mine;
  mine.Hostname = host;
  mine.StartedAt = *Time::Parse("2026-12-15T22:00:06Z");
  ASSERT_TRUE((*own)->Write(mine).has_value());

  struct Want {
    const char* Name;
    std::string Id;
    std::string_view Liveness;
  };
  // Listed by start time. The entry for the shared kernel is added only when a boot ID could be
  // read, matching the condition under which its files were planted.
  std::vector<Want> wants = {
      {"free lock of this host", ID('1'), kStale},
      {"free lock of another machine", ID('2'), kUnknown},
      {"no lock file, this host", ID('3'), kStale},
      {"held by another process", ID('4'), kLive},
  };
  if (!boot.empty()) wants.push_back({"same kernel, other host name", ID('5'), kStale});
  wants.push_back({"our own running instance", (*own)->ID(), kLive});

  auto read = ReadDir(dir.Path().string());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(Messages(read->Problems), std::vector<std::string>{});
  // Fatal on a mismatch, since the loop below indexes Entries by the positions in wants.
  ASSERT_EQ(read->Entries.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].Name);
    EXPECT_EQ(read->Entries[i].InstanceID, wants[i].Id);
    EXPECT_EQ(read->Entries[i].Liveness, wants[i].Liveness);
    EXPECT_EQ(read->Entries[i].Path, dir.File("agent-") + wants[i].Id + ".json");
  }

  // The holder dies without cleaning up: its agent now reads as stopped... on its own machine
  // only, which "elsewhere" is not.
  other_process.End();
  // Starts at 22:00:07, later than the others, so this agent is the last entry and back() finds it
  // in both reads below.
  Leave(dir, {.Id = ID('6'), .Host = host, .Started = "2026-12-15T22:00:07Z"});
  LockHolder dying(dir.File("agent-") + ID('6') + ".lock");
  ASSERT_TRUE(dying.Locked());
  auto during = ReadDir(dir.Path().string());
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->Entries.back().Liveness, kLive);
  // End waits for the child to exit, so the lock is already free when the next read starts.
  dying.End();
  auto after = ReadDir(dir.Path().string());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Entries.back().InstanceID, ID('6'));
  EXPECT_EQ(after->Entries.back().Liveness, kStale);
  auto four = std::find_if(after->Entries.begin(), after->Entries.end(), [](const Entry& e) { return e.InstanceID == ID('4'); });
  ASSERT_NE(four, after->Entries.end());
  EXPECT_EQ(four->Liveness, kUnknown);
}

// Two kinds of unwanted files are told apart: those reported in Problems and those passed over
// silently. The folder, the name without an identifier, notes.json and the .json.tmp file appear
// in neither list. The symbolic link, the pipe and three bad documents are each reported.
TEST(StatusReadDirTest, ReportsBadFilesAndNeverOpensForeignNames) {
  TempDir dir;
  Leave(dir, {.Id = ID('a'), .Host = "h", .Schema = 2});
  Leave(dir, {.Id = ID('b'), .Host = "h", .Started = "2026-12-15T22:00:09Z"});
  Leave(dir, {.Id = ID('c'), .Host = "h", .Started = "2026-12-15T22:00:09Z"});
  // Its name sorts before b and c, but it started a second later, so it must come last: start time
  // decides before file name.
  Leave(dir, {.Id = ID('0'), .Host = "h", .Started = "2026-12-15T22:00:10Z"});
  WriteFile(dir.File("agent-") + ID('d') + ".json", "{not json");
  // A document naming another instance than its file.
  Leave(dir, {.Id = ID('e'), .Host = "h"});
  // Replaces the valid document that Leave just wrote. The identifier inside looks like a path,
  // and the mismatch with the file name must be reported.
  WriteFile(dir.File("agent-") + ID('e') + ".json", R"({"schema_version":1,"instance_id":"../elsewhere"})");
  // None of these is ours to open: a name that is no identifier, a folder, a symbolic link, a
  // pipe (which would block a reader), another program's file.
  WriteFile(dir.File("agent-not-an-id.json"), R"({"schema_version":1,"instance_id":"x"})");
  ASSERT_EQ(::mkdir((dir.File("agent-") + ID('f') + ".json").c_str(), 0700), 0);
  // The link points at a valid document, so the refusal can only come from its being a link.
  const std::string target = dir.File("agent-") + ID('b') + ".json";
  ASSERT_EQ(::symlink(target.c_str(), (dir.File("agent-") + ID('7') + ".json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.File("agent-") + ID('8') + ".json").c_str(), 0600), 0);
  WriteFile(dir.File("notes.json"), "{}");
  WriteFile(dir.File("agent-") + ID('9') + ".json.tmp", "{half");

  auto read = ReadDir(dir.Path().string());
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> ids;
  for (const auto& e : read->Entries) ids.push_back(e.InstanceID);
  // Equal start times keep the order of the file names.
  EXPECT_EQ(ids, (std::vector<std::string>{ID('b'), ID('c'), ID('0')}));
  std::string a = dir.File("agent-") + ID('a') + ".json";
  std::string d = dir.File("agent-") + ID('d') + ".json";
  std::string e = dir.File("agent-") + ID('e') + ".json";
  std::string l = dir.File("agent-") + ID('7') + ".json";
  std::string p = dir.File("agent-") + ID('8') + ".json";
  auto problems = Messages(read->Problems);
  // Problems come in file name order: 7, 8, a, d, e. The size check is fatal because the lines
  // below index the list.
  ASSERT_EQ(problems.size(), 5u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], l + ": not a status file: a symbolic link");
  EXPECT_EQ(problems[1], p + ": not a status file: not a regular file");
  EXPECT_EQ(problems[2], a + ": schema version 2 is newer than this version reads (1)");
  // Only the start is compared, as the rest is the JSON parser's own wording.
  EXPECT_TRUE(problems[3].starts_with(d + ": not a status file: ")) << problems[3];
  EXPECT_EQ(problems[4], e + ": instance id \"../elsewhere\" does not match the file name");
}

// A folder that was never made counts as one without agents, for reading and for forced pruning
// alike, and is not an error.
TEST(StatusReadDirTest, AMissingFolderIsEmpty) {
  TempDir dir;
  auto read = ReadDir(dir.File("never-made"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->Entries.empty());
  EXPECT_TRUE(read->Problems.empty());
  auto pruned = PruneInstances(dir.File("never-made"), true, "");
  ASSERT_TRUE(pruned.has_value());
  EXPECT_TRUE(pruned->Pruned.empty());
}

// Each case gets a fresh folder holding one agent's files. Force overrides just one doubt, that a
// free lock of another machine proves nothing. A held lock, a newer schema or a fresh lock file
// keeps the files even when forced.
TEST(StatusPruneTest, RemovesOnlyWhatStoppedAgentsLeft) {
  std::string host = ThisHost();
  struct Case {
    const char* Name;
    // The struct keyword is needed because the member has the same name as its type.
    struct Left Left;
    bool Force;
    bool Hold;        // another process holds the lock
    bool FreshLock;  // the lock file was just made
    bool Temp;        // a temporary file was left
    std::string Prefix;
    bool Pruned;
  };
  // Two characters are replaced, so the identifier keeps its length of 32: "ab" and thirty times
  // 1.
  const std::string ab = "ab" + ID('1').substr(2);
  const Case cases[] = {
      {"stopped agent of this host", {.Id = ID('1'), .Host = host}, false, false, false, true, "", true},
      {"running agent", {.Id = ID('1'), .Host = host}, false, true, false, false, "", false},
      {"running agent, forced", {.Id = ID('1'), .Host = host}, true, true, false, false, "", false},
      {"running agent of another machine, forced", {.Id = ID('1'), .Host = "elsewhere"}, true, true, false, false, "",
       false},
      {"stopped agent of another machine", {.Id = ID('1'), .Host = "elsewhere"}, false, false, false, false, "", false},
      {"stopped agent of another machine, forced", {.Id = ID('1'), .Host = "elsewhere"}, true, false, false, false, "",
       true},
      {"newer schema", {.Id = ID('1'), .Host = host, .Schema = 2}, true, false, false, false, "", false},
      {"a lock file made moments ago, no document", {.Id = ID('1'), .Lock = false}, false, false, true, false, "",
       false},
      {"a lock file made moments ago, stopped agent", {.Id = ID('1'), .Host = host, .Lock = false}, true, false, true,
       false, "", false},
      {"an old free lock without a document", {.Id = ID('1')}, false, false, false, false, "", true},
      {"only a temporary file", {.Id = ID('1'), .Lock = false}, false, false, false, true, "", true},
      {"outside the prefix", {.Id = ID('1'), .Host = host}, false, false, false, false, "ab", false},
      {"inside the prefix", {.Id = ab, .Host = host}, false, false, false, false, "ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    Leave(dir, c.Left);
    std::string base = dir.File("agent-") + c.Left.Id;
    if (c.Temp) WriteFile(base + ".json.tmp", "{half");
    // No MakeOld here, so the modification time is now. The cases using this set Lock to false, so
    // Leave makes no aged lock first.
    if (c.FreshLock) WriteFile(base + ".lock", "");
    // Declared after dir, so it is destroyed first: the child has ended before the folder is
    // cleaned up.
    std::optional<LockHolder> holder;
    if (c.Hold) {
      holder.emplace(base + ".lock");
      ASSERT_TRUE(holder->Locked());
    }
    // Files that are not an agent's stay whatever happens.
    WriteFile(dir.File("agent-zz.lock"), "");
    // Old and held by nobody, so only its name, which is no identifier, can keep it from being
    // pruned.
    MakeOld(dir.File("agent-zz.lock"), kOld);

    auto got = PruneInstances(dir.Path().string(), c.Force, c.Prefix);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->Err) << got->Err.Message();
    // A pruned case must lose the document, the lock and the temporary file together. For a kept
    // case one remaining file is enough to make this false.
    bool gone = !Exists(base + ".json") && !Exists(base + ".lock") && !Exists(base + ".json.tmp");
    EXPECT_EQ(gone, c.Pruned);
    if (c.Pruned) {
      ASSERT_EQ(got->Pruned.size(), 1u);
      EXPECT_EQ(got->Pruned[0].InstanceID, c.Left.Id);
      // A lock or temporary file left without a document names no host, so the result carries an
      // empty one.
      EXPECT_EQ(got->Pruned[0].Hostname, c.Left.Host.value_or(""));
    } else {
      EXPECT_TRUE(got->Pruned.empty());
    }
    EXPECT_TRUE(Exists(dir.File("agent-zz.lock")));
  }
}

// The files are made as c, then a, with equal start times, yet the result must list a before c.
TEST(StatusPruneTest, PruneKeepsOwnInstanceAndTakesStoppedOnesInOrder) {
  TempDir dir;
  std::string host = ThisHost();
  Leave(dir, {.Id = ID('c'), .Host = host});
  Leave(dir, {.Id = ID('a'), .Host = host});
  auto own = Instance::Open(dir.Path().string());
  ASSERT_TRUE(own.has_value());
  Document mine;
  mine.Hostname = host;
  ASSERT_TRUE((*own)->Write(mine).has_value());
  // With its lock file aged, the own instance cannot be spared for being new. It has to be kept
  // because its lock is held.
  MakeOld(dir.File("agent-") + (*own)->ID() + ".lock", kOld);
  auto got = Prune(dir.Path().string());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Pruned.size(), 2u);
  EXPECT_EQ(got->Pruned[0].InstanceID, ID('a'));
  EXPECT_EQ(got->Pruned[1].InstanceID, ID('c'));
  EXPECT_TRUE(Exists((*own)->Path()));
}

}  // namespace
}  // namespace brinmor::agent::status
