/*
 * Exercises ConfigFileResolver on a single YAML file. It covers typed reads and the reason given
 * when a key has no value, the flat index checked against the tree walk, missing and invalid
 * files, edits that keep comments and styles, saving only changed text, and deletes that prune
 * emptied mappings. Each test writes the system file, builds a resolver with its own shared mutex
 * and calls Init before reading. NoopFileHandler is checked on its own.
 */
#include "commons/pkg/sysenv/sysconfig/file_resolver.h"

#include <sys/stat.h>

#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/tests/fixture.h"

namespace ov::sysconfig {
namespace {

using testing::ConfigTest;
using testing::ReadAll;

class FileResolverTest : public ConfigTest {
 protected:
  // Init must succeed before any read; a failure is reported, but the resolver is still returned
  // so the test goes on.
  std::unique_ptr<ConfigFileResolver> Open(const std::string& text) {
    WriteSystemFile(text);
    auto r = std::make_unique<ConfigFileResolver>(std::make_shared<std::shared_mutex>(),
                                                  SystemFile(), log_.logger);
    Status st = r->Init(Background());
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  static Value List(std::initializer_list<Value> items) { return Value(Value::List(items)); }
};

TEST_F(FileResolverTest, TypedReadsAndReasonsForNoValue) {
  auto r = Open(testing::kSystemYaml);
  struct Case {
    std::string key;
    ConfigValue want;
  };
  // An expected answer carries source "File" with the key as details, or source "None" with the
  // reason as details.
  auto file = [](Value v, std::string key) {
    return ConfigValue{std::move(v), "File", std::move(key)};
  };
  auto none = [](std::string why) { return ConfigValue{Value(), "None", std::move(why)}; };
  // Keys are case-sensitive ("Shared"), a mapping or an alias is not a value, hex integers are
  // rejected, quoted numbers stay text, a YAML null is an answer, and an anchored scalar reads
  // normally.
  const std::vector<Case> cases = {
      {"shared.node.id", file("node-a", "shared.node.id")},
      {"shared.node", none("key 'shared.node' resolved as unexpected node kind: Mapping")},
      {"Shared.node.id", none("config key not found: Shared")},
      {"shared.node.zone", none("config key not found: shared.node.zone")},
      {"router.entrypoints.internalPort", file(8046, "router.entrypoints.internalPort")},
      {"router.quoted", file("8046", "router.quoted")},
      {"router.enabled", file("yes", "router.enabled")},
      {"router.limit", none("strconv.ParseInt: parsing \"0x10\": invalid syntax")},
      {"router.ratio", file(0.5, "router.ratio")},
      {"router.hosts", file(List({"a", 1, true}), "router.hosts")},
      {"router.bad",
       none("unexpected node kind at key 'router.bad[1]'. expected 'Scalar' but found 'Mapping'")},
      {"router.nothing", file(Value(), "router.nothing")},
      {"router.alias", none("key 'router.alias' resolved as unexpected node kind: Alias")},
      {"router.anchor", file("base", "router.anchor")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r->GetValue(c.key), c.want) << c.key;
  }
}

// The flat table that serves the holder's reads must give exactly what walking the tree
// gives, also for the odd corners of the walk.
TEST_F(FileResolverTest, IndexAnswersAsTheTreeDoes) {
  // Adds corner cases: a duplicated top-level key, a quoted key containing a dot, a flow sequence
  // and an empty key.
  auto r = Open(std::string(testing::kSystemYaml) + R"(dup:
    a: 1
dup:
    b: 2
"dotted.key": 3
seq: [k, v, k2]
"": {x: 1}
)");
  std::vector<std::string> keys = r->AllKeys();
  // Keys the index may not list, including ones that stop at a mapping, run past a scalar or match
  // nothing.
  for (std::string extra : {"dup.b", "dotted.key", "seq.k", "seq.k2", ".x", "router", "missing", "shared.node.id.x"}) {
    keys.push_back(extra);
  }
  // A read lock is held across the lookups, as the holder would hold one.
  std::shared_lock lock(*std::make_shared<std::shared_mutex>());
  for (const std::string& key : keys) {
    ConfigValue scratch;
    Answer a = r->Lookup(key, scratch);
    ConfigValue tree = r->GetValueLocked(key);
    // A tree answer must be matched exactly by the index answer; when the tree has no answer, the
    // index must return nullptr.
    if (tree.HasAnswer()) {
      ASSERT_NE(a.value, nullptr) << key;
      EXPECT_EQ(*a.value, tree) << key;
    } else {
      EXPECT_EQ(a.value, nullptr) << key;
    }
  }
  EXPECT_EQ(r->GetValue("dup.a").value, Value(1));  // the first of duplicate keys wins
  EXPECT_FALSE(r->GetValue("dup.b").HasAnswer());
  EXPECT_EQ(r->GetValue("seq.k").value, Value("v"));  // items scanned as key and value
}

TEST_F(FileResolverTest, MissingFileIsTheEmptyDocument) {
  auto r = std::make_unique<ConfigFileResolver>(std::make_shared<std::shared_mutex>(),
                                                SystemFile(), log_.logger);
  ASSERT_TRUE(r->Init(Background()));
  // A missing file is logged and treated as an empty document, not as an error.
  EXPECT_TRUE(log_.sink->Has("[INFO ] File does not exist: " + SystemFile() +
                             ", file will be read when created"));
  EXPECT_EQ(r->GetValue("a.b").source_details, "config key not found: a");
  // Setting a value while the file is missing works in memory and reads back at once.
  ASSERT_TRUE(r->SetValue("a.b", "x"));
  EXPECT_EQ(r->GetValue("a.b").value, Value("x"));
  ASSERT_TRUE(r->Save(Background()));  // the empty document is never written
  EXPECT_FALSE(std::filesystem::exists(SystemFile()));
}

TEST_F(FileResolverTest, InvalidYamlFailsInit) {
  WriteSystemFile("a: [b\n");
  ConfigFileResolver r(std::make_shared<std::shared_mutex>(), SystemFile(), log_.logger);
  EXPECT_FALSE(r.Init(Background()));
}

TEST_F(FileResolverTest, SetValueKeepsCommentsAndStyles) {
  auto r = Open(R"(# Node configuration
shared:
    node:
        id: node-a # this node
    # the port
    port: 8046
)");
  ASSERT_TRUE(r->SetValue("shared.node.id", "node-b"));  // plain stays plain
  ASSERT_TRUE(r->SetValue("shared.port", "9"));          // an integer set to text is quoted
  ASSERT_TRUE(r->SetValue("a.b.c", "x"));                // new levels at the end
  ASSERT_TRUE(r->SetValue("a.list", Value(Value::List{"p", 2})));
  // A null value is written as the empty quoted string.
  ASSERT_TRUE(r->SetValue("a.none", Value()));
  ASSERT_TRUE(r->Save(Background()));
  EXPECT_EQ(ReadAll(SystemFile()), R"(# Node configuration
shared:
    node:
        id: node-b # this node
    # the port
    port: "9"
a:
    b:
        c: "x"
    list:
        - "p"
        - 2
    none: ""
)");
  // The quoting is what makes the port read back as the text "9".
  EXPECT_EQ(r->GetValue("shared.port").value, Value("9"));
  EXPECT_EQ(r->GetValue("a.list").value, Value(Value::List{"p", 2}));
}

TEST_F(FileResolverTest, SetValueErrors) {
  auto r = Open("a:\n    - x\n    - y\nt: [1]\n");
  // Mappings cannot be set; the error names the type and shows the value.
  Status table = r->SetValue("k", Value(Value::Table{{"x", 1}}));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message(),
            "could not set value for key 'k': unsupported value type: map (value: map[x:1])");
  // A path that runs through an existing node that is not a mapping fails, with the key named in
  // the message.
  Status through_scalar = r->SetValue("t.x.y", "v");
  ASSERT_FALSE(through_scalar);
  EXPECT_TRUE(through_scalar.error().message().starts_with("could not set value for key 't.x.y': "))
      << through_scalar.error().message();
}

TEST_F(FileResolverTest, SaveWritesOnlyWhenTheTextChanges) {
  const std::string text = "shared:\n    node:\n        id: node-a\n";
  auto r = Open(text);
  ::chmod(SystemFile().c_str(), 0640);
  struct stat before {};
  ::stat(SystemFile().c_str(), &before);
  ASSERT_TRUE(r->Save(Background()));
  struct stat same {};
  ::stat(SystemFile().c_str(), &same);
  EXPECT_EQ(same.st_ino, before.st_ino);  // not rewritten

  ASSERT_TRUE(r->SetValue("shared.node.id", "node-b"));
  ASSERT_TRUE(r->Save(Background()));
  struct stat after {};
  ::stat(SystemFile().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced through a rename
  // The replacement file keeps the old file's permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadAll(SystemFile()), "shared:\n    node:\n        id: node-b\n");
}

TEST_F(FileResolverTest, DeleteRemovesEmptiedMappings) {
  auto r = Open("a:\n    b:\n        c: 1\nx:\n    y:\n        z: 1\n        w: 2\nkeep: 1\n");
  // Deleting the only leaf removes a.b and a as well, while x.y stays because w remains; deleting
  // a key that does not exist succeeds.
  ASSERT_TRUE(r->Delete("a.b.c"));
  ASSERT_TRUE(r->Delete("x.y.z"));
  ASSERT_TRUE(r->Delete("not.there"));
  ASSERT_TRUE(r->Save(Background()));
  EXPECT_EQ(ReadAll(SystemFile()), "x:\n    y:\n        w: 2\nkeep: 1\n");
  EXPECT_FALSE(r->GetValue("x.y.z").HasAnswer());
}

TEST(NoopFileHandlerTest, RefusesWrites) {
  NoopFileHandler h;
  EXPECT_FALSE(h.Exists());
  // A handler without a file answers every key with no value and refuses writes and saves with one
  // message.
  EXPECT_EQ(h.GetValue("a"), (ConfigValue{Value(), "None", "file does not exist"}));
  EXPECT_EQ(h.SetValue("a", "b").error().message(), "file does not exist");
  EXPECT_EQ(h.Save(Background()).error().message(), "file does not exist");
}

}  // namespace
}  // namespace ov::sysconfig
