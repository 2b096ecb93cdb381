/*
 * Each test writes a configuration file into a temporary folder, reads it through a Loader and
 * compares the merged settings, dumped as compact JSON, or the error text, with a literal. The
 * first tests pin the KEY=value reader: its quoting, sections, nesting bound and behaviour as the
 * file grows. The later ones cover load time, the reader chosen by extension, and how flags and
 * environment variables override the file. The settings keep insertion order, so the literals pin
 * the order of keys as well as their values.
 */
#include "common/cli/loader.h"

#include "common/cli/command.h"
#include "platform/base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;

// Read folds success and failure into one string, so a table row can hold either the expected JSON
// or the expected message in the same Want field.
class LoaderTest : public ::testing::Test {
 protected:
  // The settings read from a file of this name and text, or the read's error.
  std::string Read(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it. Opening also truncates, so a case may reuse the file name
    // of the case before it.
    std::ofstream(p) << text;
    Loader loader;
    loader.SetConfigFile(p.string());
    Status s = loader.ReadInConfig();
    if (!s) return s.error().Message();
    return loader.AllSettings().dump();
  }
  // Error messages begin with the full path of the file, which is known only at run time, so
  // expected messages are built from this.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  brinmor::testing::TempDir dir_{"cli-loader"};
};

// Values of this format stay text: port=4 gives "4", not the number 4. A "#" starts a comment
// after a space but is kept inside a word, as in a#b. Errors carry the number of the line at
// fault, counted from 1.
TEST_F(LoaderTest, EnvironmentFileLines) {
  struct Case {
    const char* Name;
    const char* Text;
    std::string Want;
  };
  const std::string kFile = Path("settings.env");
  // In the raw literals a backslash and an n are two characters in the file. Double quotes turn
  // them into a newline, which the JSON dump writes as \n again; single quotes keep both
  // characters, so the dump shows \\n.
  const Case cases[] = {
      {"plain", "name=x\nport=4\n", R"({"name":"x","port":"4"})"},
      {"comments, blanks and export", "# top\n\nexport NAME=x\n  # indented\n", R"({"NAME":"x"})"},
      {"spaces around", "  name = spaced value  \n", R"({"name":"spaced value"})"},
      {"trailing comment", "name=x # the name\nurl=a#b\n", R"({"name":"x","url":"a#b"})"},
      {"double quotes take escapes", R"(v="a\"b\\c\nd\$e # kept" # gone)", R"({"v":"a\"b\\c\nd$e # kept"})"},
      {"single quotes are literal", R"(v='a\nb # kept')", R"({"v":"a\\nb # kept"})"},
      {"empty values", "a=\nb=\"\"\n", R"({"a":"","b":""})"},
      {"dotted keys make sections", "log.level=debug\nlog.file=/x\ntunnel-defaults.endpoint=e\n",
       R"({"log":{"level":"debug","file":"/x"},"tunnel-defaults":{"endpoint":"e"}})"},
      {"a value with =", "url=a=b\n", R"({"url":"a=b"})"},
      {"the last of a repeated key", "name=a\nname=b\n", R"({"name":"b"})"},
      {"no =", "name\n", kFile + ":1: want KEY=value"},
      {"empty key", "=x\n", kFile + ":1: invalid key \"\""},
      {"space in key", "my key=x\n", kFile + ":1: invalid key \"my key\""},
      {"empty section", "log..level=x\n", kFile + ":1: invalid key \"log..level\""},
      {"unterminated", "a=1\nv=\"open\n", kFile + ":2: unterminated quoted value"},
      {"text after quotes", "v=\"a\" b\n", kFile + ":1: unexpected \"b\" after the quoted value"},
      {"value then section", "log=x\nlog.level=y\n", kFile + ":2: \"log\" is a setting, not a section"},
      {"section then value", "log.level=y\nlog=x\n", kFile + ":2: \"log\" is a section"},
  };
  // Every case writes the same file, so the path in kFile fits all the expected messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Read("settings.env", c.Text), c.Want);
  }
  // Both extensions name the same reader.
  EXPECT_EQ(Read("a.env", "log.level=info\n"), R"({"log":{"level":"info"}})");
  EXPECT_EQ(Read("a.dotenv", "log.level=info\n"), R"({"log":{"level":"info"}})");
}

// A key nests one level per dot; past the bound the file is refused with its line, before any
// reader walks the levels (50,000 of them overflowed the stack).
TEST_F(LoaderTest, EnvironmentKeysNestBoundedly) {
  // Builds a key with the given number of parts: dotted(3) is "k.k.k".
  auto dotted = [](int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  // The expected text for 64 parts: the loop opens 63 objects, the innermost pair is the 64th
  // level, then 63 braces close the sections and one more closes the root.
  std::string nested = R"({"a":"1",)";
  for (int i = 1; i < 64; ++i) nested += R"("k":{)";
  nested += R"("k":"v")" + std::string(63, '}') + "}";
  EXPECT_EQ(Read("deep.env", "a=1\n" + dotted(64) + "=v\n"), nested);
  EXPECT_EQ(Read("deep.env", "a=1\n" + dotted(65) + "=v\n"),
            Path("deep.env") + ":2: key of 65 dotted parts nests deeper than 64 levels");
  // Here the long key stands on the first line, and the message still counts all of its parts.
  EXPECT_EQ(Read("deep.env", dotted(50000) + "=v\n"),
            Path("deep.env") + ":1: key of 50000 dotted parts nests deeper than 64 levels");
}

// Keys of a section met again after the file has grown around it: the later value replaces the
// earlier, and a section in a section keeps every key, however the storage moved meanwhile.
TEST_F(LoaderTest, EnvironmentKeysComeBackToTheirSections) {
  // A hundred other top-level keys between two uses of a section make the root grow. ordered_json
  // keeps its members in a vector, so growth moves them, and a reference to a section held across
  // it would dangle.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "k" + std::to_string(i) + "=v\n";
  std::string inner;
  for (int i = 0; i < 100; ++i) inner += "a.k" + std::to_string(i) + "=v\n";
  // The second log.level must find the section made on the first line: one "log" plus 100 plain
  // keys gives 101 members, and a duplicate section would give 102.
  nlohmann::ordered_json replaced = nlohmann::ordered_json::parse(Read("again.env", "log.level=info\n" + many + "log.level=debug\n"));
  EXPECT_EQ(replaced["log"].dump(), R"({"level":"debug"})");
  EXPECT_EQ(replaced.size(), 101u);
  // The same one level down: "a" grows by 100 keys after "a.b" is made, and then the root grows
  // too. "a" ends with "b" and k0 to k99, 101 members, and "b" holds both x and y.
  nlohmann::ordered_json nested = nlohmann::ordered_json::parse(Read("nested.env", "a.b.x=1\n" + inner + many + "a.b.y=2\n"));
  EXPECT_EQ(nested["a"]["b"].dump(), R"({"x":"1","y":"2"})");
  EXPECT_EQ(nested["a"].size(), 101u);
}

// Files of many keys load in time linear in their size. Were a reader quadratic, 200,000 keys
// would take minutes and the test would hit its time-out; linear, well under a second each.
TEST_F(LoaderTest, ManyKeysLoad) {
  constexpr int kKeys = 200000;
  struct Case {
    const char* Name;
    std::function<std::string(int)> Line;
  };
  // The second file spreads its keys over sections s0 to s99, 2,000 keys each, and returns to a
  // different section on every line; the other two put all their keys at the root.
  const Case cases[] = {
      {"many.env", [](int i) { return "k" + std::to_string(i) + "=v" + std::to_string(i) + "\n"; }},
      {"sections.env", [](int i) { return "s" + std::to_string(i % 100) + ".k" + std::to_string(i) + "=v" + std::to_string(i) + "\n"; }},
      {"many.toml", [](int i) { return "k" + std::to_string(i) + " = 'v" + std::to_string(i) + "'\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string text;
    for (int i = 0; i < kKeys; ++i) text += c.Line(i);
    fs::path p = dir_ / c.Name;
    std::ofstream(p) << text;
    Loader loader;
    loader.SetConfigFile(p.string());
    Status read = loader.ReadInConfig();
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    nlohmann::ordered_json settings = loader.AllSettings();
    size_t leaves = 0;
    // A section counts as its number of keys and a plain value as one, so 100 sections of 2,000
    // keys and 200,000 root keys both come to kKeys. Walking the items keeps the check linear;
    // looking up each key in an ordered_json would scan from the start every time.
    for (const auto& [key, value] : settings.items()) leaves += value.is_object() ? value.size() : 1;
    EXPECT_EQ(leaves, static_cast<size_t>(kKeys));
  }
}

TEST_F(LoaderTest, EachExtensionHasItsReader) {
  struct Case {
    const char* Name;
    const char* Text;
    std::string Want;
  };
  // TOML keeps its types, so max-size is the number 5. "[1]" is valid JSON but is refused because
  // its root is not an object. The ini and hcl extensions are known but have no reader, while conf
  // is not known at all, hence the two different messages.
  const Case cases[] = {
      {"a.yaml", "log: {level: info}\n", R"({"log":{"level":"info"}})"},
      {"a.yml", "log: {level: info}\n", R"({"log":{"level":"info"}})"},
      {"a.json", R"({"log": {"level": "info"}})", R"({"log":{"level":"info"}})"},
      {"a.toml", "[log]\nlevel = 'info'\nmax-size = 5\n", R"({"log":{"level":"info","max-size":5}})"},
      {"a.env", "log.level=info\n", R"({"log":{"level":"info"}})"},
      // A syntax error names the file, then the line.
      {"b.toml", "[log\n", Path("b.toml") + ": toml: Unterminated table declaration; did you forget a ']'? at line 1"},
      {"b.yaml", "log:\n  level: info\n bad: [\n", Path("b.yaml") + ": yaml: line 3: end of map not found"},
      {"c.json", "{\"log\": }", Path("c.json") +
                                      ": [json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
                                      "while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"b.json", "[1]", Path("b.json") + ": the file does not hold a map of settings"},
      {"a.ini", "level=info\n", "no reader for config type \"ini\""},
      {"a.hcl", "level=info\n", "no reader for config type \"hcl\""},
      {"a.conf", "level: info\n", "unsupported config type \"conf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Read(c.Name, c.Text), c.Want);
  }
}

// Matching ignores case: the flag "name" removes the file's NAME and is added at the end under its
// own spelling. The flag "port" is never set and lays no default, so Port keeps both its value and
// its place.
TEST_F(LoaderTest, AFlagReplacesTheFilesKeyWhateverItsCase) {
  fs::path p = dir_ / "a.yaml";
  std::ofstream(p) << "NAME: from-file\nPort: 1\nother: x\n";
  Command cmd("role");
  cmd.AddStringFlag("name", "", "", "the name");
  cmd.AddFlag(FlagSpec{.Name = "port", .Kind = FlagKind::kInt, .LayDefault = false});
  // Setting the flag through LookupFlag is what makes it count as given on the command line.
  ASSERT_TRUE(cmd.LookupFlag("name")->Set({"from-flag"}).has_value());
  Loader loader;
  loader.BindFlags(cmd);
  loader.SetConfigFile(p.string());
  ASSERT_TRUE(loader.ReadInConfig().has_value());
  // The unchanged flag without a default of its own leaves the file's key as written.
  EXPECT_EQ(loader.AllSettings().dump(), R"({"Port":1,"other":"x","name":"from-flag"})");
}

// The flag is called status-directory but its spec names the key status.directory, so a given
// value lands inside the "status" section and no key called "status-directory" appears in the
// result.
TEST_F(LoaderTest, AFlagOfASectionsKeySetsThatKeyInItsSection) {
  struct Case {
    const char* Name;
    const char* File;
    std::optional<std::string> Given;  // on the command line
    std::optional<std::string> Env;    // the nested key's variable
    bool LayDefault;
    std::string Want;
  };
  // A section matched in another case keeps the file's spelling and its other keys, while the key
  // itself is replaced under the flag's spelling. The value "/default" appears in no expected
  // result, even where LayDefault is true.
  const Case cases[] = {
      {"given, no section in the file", "other: 1\n", "/flag", {}, false, R"({"other":1,"status":{"directory":"/flag"}})"},
      {"given, the file's key in another case", "Status:\n  Directory: /file\n  keep: 1\n", "/flag", {}, false,
       R"({"Status":{"keep":1,"directory":"/flag"}})"},
      {"given over a section that is no map", "status: x\n", "/flag", {}, false, R"({"status":{"directory":"/flag"}})"},
      {"not given: the file's value", "status:\n  directory: /file\n", {}, {}, true, R"({"status":{"directory":"/file"}})"},
      {"not given: no default is laid", "{}\n", {}, {}, true, R"({})"},
      // The key's variable applies where the file has the key, flag or not.
      {"the key's variable without the key in the file", "{}\n", {}, "/env", false, R"({})"},
      {"the key's variable over the file", "status:\n  directory: /file\n", {}, "/env", false,
       R"({"status":{"directory":"/env"}})"},
      {"given beats the variable", "status:\n  directory: /file\n", "/flag", "/env", false,
       R"({"status":{"directory":"/flag"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::path p = dir_ / "nested.yaml";
    std::ofstream(p) << c.File;
    Command cmd("role");
    Flag& flag = cmd.AddFlag(FlagSpec{.Name = "status-directory",
                                      .Key = "status.directory",
                                      .Defaults = {"/default"},
                                      .LayDefault = c.LayDefault});
    // Without this call the flag counts as not given, and the file or the variable decides.
    if (c.Given) {
      ASSERT_TRUE(flag.Set({*c.Given}).has_value());
    }
    // The prefix, then status.directory in upper case with its dot turned into "_". The flag's
    // name status-directory maps to the same variable, so the case with an empty file shows that
    // neither spelling brings a key in. The variable belongs to the whole process and is removed
    // at the end of each case, so that it does not reach the next one.
    if (c.Env) ::setenv("LOADERNESTED_STATUS_DIRECTORY", c.Env->c_str(), 1);
    Loader loader;
    loader.SetEnvPrefix("loadernested");
    loader.AutomaticEnv();
    loader.BindFlags(cmd);
    loader.SetConfigFile(p.string());
    ASSERT_TRUE(loader.ReadInConfig().has_value());
    EXPECT_EQ(loader.AllSettings().dump(), c.Want);
    ::unsetenv("LOADERNESTED_STATUS_DIRECTORY");
  }
}

}  // namespace
}  // namespace brinmor::common::cli
