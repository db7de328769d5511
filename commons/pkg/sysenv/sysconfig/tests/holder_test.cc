/*
 * Tests the holder that Load builds over the resolvers. It covers the order in which the
 * environment, additional files, the system file, shared forms and defaults answer a key, and the
 * printed effective configuration with masked secrets. It also covers master and join keys read
 * from files, decryption on read, the path and router URL helpers, case folding of keys, and
 * filling a struct through a RecordSchema. Each test writes files under the temporary product
 * home, loads a fresh holder with options, and checks values or exact error texts.
 */
#include <fstream>

#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/record.h"
#include "commons/pkg/sysenv/sysconfig/tests/fixture.h"

namespace ov::sysconfig {
namespace {

using testing::ConfigTest;
using testing::ScopedEnv;
using testing::WriteAll;

// Encrypts with AES-GCM 256 under the key given in hex; both results are dereferenced without a
// check, so the hex must be valid.
std::string EncryptWith(const char* hex, const std::string& plain) {
  auto key = crypto::DecodeSecretKeyFromHex(hex);
  return *crypto::Encrypt(plain, crypto::kAesGcm256, **key);
}

class HolderTest : public ConfigTest {};

TEST_F(HolderTest, LookupOrder) {
  // A key's shared form replaces its first segment with "shared", so shared.port answers
  // metadata.port and shared.a.b answers router.a.b.
  WriteSystemFile(R"(shared:
    a:
        b: 5
    x: from-shared
    port: 7
router:
    x: ~
    port: 8
    list: [a, b]
)");
  // Additional files are asked before the system file; a missing one is only logged.
  WriteAll(dir_ / "extra.yaml", "router:\n    port: 9\n");
  ScopedEnv empty("OV_ROUTER_EMPTY", "");
  ScopedEnv env_port("OV_EVENT_PORT", "10");
  auto holder = LoadHolder({WithAdditionalFiles({dir_ / "extra.yaml", dir_ / "missing.yaml"}),
                            WithDefaultValues({{"router.a.b", 1},
                                               {"router.def", "own"},
                                               {"shared.def", "shared"},
                                               {"shared.only", "shared-default"},
                                               {"router.x", "default"},
                                               {"port", "p"}})});
  struct Case {
    std::string key;
    std::string want;  // a value, or the error text after "!"
  };
  // Together the cases give the order: the key in the environment and files, then its shared form
  // in the files, then the key's default, then the shared form's default.
  const std::vector<Case> cases = {
      {"router.empty", ""},            // set but empty: the environment still wins
      {"router.port", "9"},            // additional file before system.yaml
      {"event.port", "10"},            // environment
      {"metadata.port", "7"},          // shared form in the file
      {"router.a.b", "5"},             // the shared form in a file beats the key's default
      {"router.def", "own"},           // the key's default before the shared form's
      {"router.only", "shared-default"},
      {"router.x", "!cannot process unexpected nil value: router.x"},  // null ends the search
      {"router.list", "a,b"},
      {"port", "p"},
      {".port", "!config key not found: .port"},  // no shared form
      {"nothing.here", "!config key not found: nothing.here"},
  };
  for (const Case& c : cases) {
    auto got = holder->GetString(c.key);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.key;
    } else {
      ASSERT_TRUE(got) << c.key << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.key;
    }
  }
  // GetRawString also reports the YAML null as a nil-value error, and the OrDefault form turns
  // that error into the fallback.
  auto nil = holder->GetRawString("router.x");
  EXPECT_TRUE(IsConfigNilValueError(nil.error()));
  EXPECT_EQ(holder->GetStringOrDefault("router.x", "fallback"), "fallback");
  // The not-found error for NOTHING.here is expected to match nothing.HERE, so the key check
  // ignores case.
  EXPECT_TRUE(IsKeyNotFoundError(holder->GetString("NOTHING.here").error(), "nothing.HERE"));
  // Accepts either the exact warning text or any log line that names the missing file.
  EXPECT_TRUE(log_.sink->Has(
      "[WARN ] Additional config file \"" + (dir_ / "missing.yaml") +
      "\" loading error: open " + (dir_ / "missing.yaml") + ": no such file or directory") ||
              !log_.sink->Matching("missing.yaml").empty());
}

TEST_F(HolderTest, PrintableEffectiveConfig) {
  WriteSystemFile(R"(shared:
    security:
        joinKey: abc
    x:
        y: 5
router:
    hosts: [a, b]
)");
  ScopedEnv node("OV_SHARED_NODE_ID", "node-1");
  ScopedEnv env_join("OV_SHARED_SECURITY_JOINKEY", "from-env");
  auto holder = LoadHolder({WithDefaultValues({{"router.entrypoints.internalPort", 8046}})});
  // The output is sorted by key and names each source, with the variable for environment values.
  // Secrets are masked with five stars, and it includes built-in defaults and product.home from
  // OV_PRODUCT_HOME.
  std::string printed = holder->PrintableEffectiveConfig();
  EXPECT_EQ(printed,
            "product.home (Environment Variable: OV_PRODUCT_HOME): " + dir_.path() + "\n"
            "router.entrypoints.internalPort (Default Value): 8046\n"
            "router.hosts (File): [a b]\n"
            "shared.node.id (Environment Variable: OV_SHARED_NODE_ID): node-1\n"
            "shared.security.joinKey (Environment Variable: OV_SHARED_SECURITY_JOINKEY): *****\n"
            "shared.security.joinKeyFile (Default Value): etc/security/join.key\n"
            "shared.security.masterKeyFile (Default Value): etc/security/master.key\n"
            "shared.x.y (File): 5");
}

TEST_F(HolderTest, PrintableShowsFileSourceAndSharedDetails) {
  WriteSystemFile("shared:\n    security:\n        joinKey: abc\n");
  auto holder = LoadHolder();
  // A secret from the file is masked just like one from the environment.
  EXPECT_NE(holder->PrintableEffectiveConfig().find("shared.security.joinKey (File): *****"),
            std::string::npos);
}

TEST_F(HolderTest, MasterKeyFromFileAndDecryptionOnRead) {
  // A trailing line break in the key file is accepted.
  WriteAll(SecurityFile("master.key"), std::string(testing::kMasterKeyHex) + "\n");
  const std::string sealed = EncryptWith(testing::kMasterKeyHex, "db-pass");
  const std::string other = EncryptWith(testing::kOtherKeyHex, "other");
  WriteSystemFile("shared:\n    database:\n        password: " + sealed +
                  "\n        url: " + sealed + "\n        old: " + other + "\n");
  auto holder = LoadHolder();
  auto key = holder->GetMasterKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ((*key)->Value().size(), 32u);
  EXPECT_EQ(*holder->GetString("shared.database.password"), "db-pass");
  // Decryption follows the form of the text, not whether the key is secret, so a key that is not
  // secret is decrypted too.
  EXPECT_EQ(*holder->GetString("shared.database.url"), "db-pass");  // any key decrypts
  EXPECT_EQ(*holder->GetRawString("shared.database.password"), sealed);
  EXPECT_EQ(*holder->GetString("shared.database.old"), other);  // another key: unchanged
}

TEST_F(HolderTest, MasterKeyErrors) {
  {
    // Content that is not a valid key gives an error, but not the master-key-not-found error.
    WriteAll(SecurityFile("master.key"), "abc");
    auto holder = LoadHolder();
    auto key = holder->GetMasterKey();
    ASSERT_FALSE(key);
    EXPECT_FALSE(IsMasterKeyNotFoundError(key.error()));  // present but not loadable
  }
  {
    WriteAll(SecurityFile("master.key"), " \n");
    auto holder = LoadHolder();
    auto key = holder->GetMasterKey();
    ASSERT_FALSE(key);
    EXPECT_TRUE(IsMasterKeyNotFoundError(key.error()));  // empty counts as missing
    EXPECT_TRUE(log_.sink->Has("[DEBUG] Loaded empty master key value"));
    const std::string sealed = EncryptWith(testing::kMasterKeyHex, "x");
    ScopedEnv v("OV_A_B", sealed);
    // Without a master key, a variable holding an encrypted text is returned as it is.
    EXPECT_EQ(*holder->GetString("a.b"), sealed);
  }
  {
    std::filesystem::remove(SecurityFile("master.key"));
    auto holder = LoadHolder();
    auto key = holder->GetMasterKey();
    ASSERT_FALSE(key);
    EXPECT_TRUE(IsMasterKeyNotFoundError(key.error()));
    // When the key file is absent, the error names both the key and the path.
    EXPECT_EQ(key.error().message(), "failed resolving 'shared.security.masterKey' key; file does "
                                     "not exist: " + SecurityFile("master.key"));
  }
}

TEST_F(HolderTest, JoinKeyFromFileDecryptedAndTrimmed) {
  WriteAll(SecurityFile("master.key"), testing::kMasterKeyHex);
  // The join key file may itself be encrypted; the decrypted text is trimmed of white space at
  // both ends.
  WriteAll(SecurityFile("join.key"), EncryptWith(testing::kMasterKeyHex, " 0a0b \n"));
  auto holder = LoadHolder();
  EXPECT_EQ(*holder->GetJoinKey(), "0a0b");

  WriteSystemFile("shared:\n    security:\n        joinKey: ~\n");
  auto nil = LoadHolder()->GetJoinKey();
  EXPECT_TRUE(IsConfigNilValueError(nil.error()));  // a null entry does not fall to the file
}

TEST_F(HolderTest, PathsAndRouterUrl) {
  WriteSystemFile("router:\n    entrypoints:\n        internalPort: 9000\na:\n    rel: etc\n"
                  "    gone: /nope/nothing\n");
  auto holder = LoadHolder();
  // A relative path resolves against the var directory of the product home; an absolute path must
  // exist.
  EXPECT_EQ(*holder->GetPath("a.rel"), dir_ / "var/etc");
  EXPECT_EQ(holder->GetPath("a.gone").error().message(),
            "failed resolving 'a.gone' key; file does not exist: /nope/nothing");
  EXPECT_EQ(holder->GetRouterBaseUrl(), "http://localhost:9000");
  WriteSystemFile("x: 1\n");
  // Without a configured internal port, the router URL uses 8046.
  EXPECT_EQ(LoadHolder()->GetRouterBaseUrl(), "http://localhost:8046");
}

TEST_F(HolderTest, AllKeysFoldCase) {
  WriteAll(dir_ / "extra.yaml", "shared:\n    node:\n        nodeId: a\n");
  WriteSystemFile("shared:\n    node:\n        NODEID: b\n");
  ScopedEnv env("OV_SHARED_NODE_NODEID", "env");
  auto holder = LoadHolder({WithAdditionalFiles({dir_ / "extra.yaml"})});
  // Three spellings of one key: the environment's, the additional file's and the system file's.
  std::string printed = holder->PrintableEffectiveConfig();
  // The environment's lower-case form gives way to the file's casing; the third is dropped.
  EXPECT_NE(printed.find("shared.node.nodeId (Environment Variable: OV_SHARED_NODE_NODEID): env"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("shared.node.NODEID"), std::string::npos);
  // The later, differing spelling is dropped, and a debug line records it.
  EXPECT_TRUE(log_.sink->Has("[DEBUG] Key 'shared.node.NODEID' is ignored since it already exists "
                             "with different casing: 'shared.node.nodeId'"));
}

struct Logging {
  std::string level;
  std::map<std::string, std::string> packages;
};
struct Security {
  std::string join_key;
  std::chrono::nanoseconds timeout{};
};
struct EventConfig {
  int64_t port = 0;
  int workers = 0;
  bool enabled = false;
  double ratio = 0;
  std::string name;
  std::vector<std::string> hosts;
  std::vector<std::string> tags;
  Logging logging;
  Security security;
};

// Each field is named by its key segment, with an optional default given as text or a number;
// Nested adds a sub-schema under a segment.
const RecordSchema<Logging> kLogging = RecordSchema<Logging>()
                                           .Field("level", &Logging::level, "info")
                                           .Field("packages", &Logging::packages);
const RecordSchema<Security> kSecurity = RecordSchema<Security>()
                                             .Field("joinKey", &Security::join_key)
                                             .Field("timeout", &Security::timeout, "30s");
const RecordSchema<EventConfig> kEvent = RecordSchema<EventConfig>()
                                             .Field("port", &EventConfig::port, 8061)
                                             .Field("workers", &EventConfig::workers)
                                             .Field("enabled", &EventConfig::enabled)
                                             .Field("ratio", &EventConfig::ratio)
                                             .Field("name", &EventConfig::name)
                                             .Field("hosts", &EventConfig::hosts)
                                             .Field("tags", &EventConfig::tags)
                                             .Nested("logging", &EventConfig::logging, kLogging)
                                             .Nested("security", &EventConfig::security, kSecurity);

TEST_F(HolderTest, UnmarshalThroughASchema) {
  WriteAll(SecurityFile("master.key"), testing::kMasterKeyHex);
  // The values need conversion: hex text to int, "t" to bool, an int to double and to string, and
  // a comma list with spaces to a vector. The nested logging keys are in mixed case.
  WriteSystemFile(R"(event:
    workers: "0x10"
    enabled: "t"
    ratio: 2
    name: 12
    hosts: " a , b"
    tags: [x, 1]
    Logging:
        Packages:
            FooBar: debug
    security:
        joinKey: )" + EncryptWith(testing::kMasterKeyHex, "secret-join") + "\n");
  // Defaults taken from the schema under the event prefix fill port, logging.level and
  // security.timeout.
  auto holder = LoadHolder({WithDefaultValues(kEvent.Defaults("event"))});
  EventConfig config;
  auto target = Into(config, kEvent, "event");
  Status st = holder->Unmarshal(target);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(config.port, 8061);
  EXPECT_EQ(config.workers, 16);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.ratio, 2.0);
  EXPECT_EQ(config.name, "12");
  EXPECT_EQ(config.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.tags, (std::vector<std::string>{"x", "1"}));
  EXPECT_EQ(config.logging.level, "info");
  // Logging and Packages match the schema's lower-case segments, but the map's own key keeps its
  // case.
  EXPECT_EQ(config.logging.packages, (std::map<std::string, std::string>{{"FooBar", "debug"}}));
  // The encrypted join key is decrypted with the master key before it is stored in the struct.
  EXPECT_EQ(config.security.join_key, "secret-join");
  EXPECT_EQ(config.security.timeout, std::chrono::seconds(30));
  EXPECT_TRUE(kEvent.Printable(config, "event").starts_with("event.port: 8061\nevent.workers: 16\n"));
  // Printable masks the secret field joinKey.
  EXPECT_NE(kEvent.Printable(config, "event").find("event.security.joinKey: *****\n"
                                                   "event.security.timeout: 30s"),
            std::string::npos);
}

TEST_F(HolderTest, UnmarshalErrors) {
  WriteSystemFile("a:\n    b:\n        c: 2\n");
  auto holder = LoadHolder({WithDefaultValues({{"a.b", 1}})});
  EventConfig config;
  auto target = Into(config, kEvent);
  // The default on the parent key a.b clashes with the file's a.b.c, so filling fails and names
  // both keys.
  EXPECT_EQ(holder->Unmarshal(target).error().message(),
            "invalid configuration. While trying to populate config value for key 'a.b.c', found "
            "a value for a parent key 'a.b': 1");

  // The first field that fails to parse stops the fill, so only the port error appears; once port
  // is removed, the timeout error appears.
  WriteSystemFile("event:\n    port: eighty\n    security:\n        timeout: soon\n");
  auto target2 = Into(config, kEvent, "event");
  EXPECT_EQ(LoadHolder()->Unmarshal(target2).error().message(),
            "cannot parse 'event.port' as int: strconv.ParseInt: parsing \"eighty\": invalid syntax");
  WriteSystemFile("event:\n    security:\n        timeout: soon\n");
  EXPECT_EQ(LoadHolder()->Unmarshal(target2).error().message(),
            "cannot parse 'event.security.timeout' as duration: time: invalid duration \"soon\"");
}

TEST_F(HolderTest, InvalidSystemFileGivesTheNoopHandler) {
  WriteSystemFile("a: [\n");
  auto holder = LoadHolder({WithDefaultValues({{"a.b", "d"}})});
  // An unparsable system file is replaced by the handler that refuses writes; defaults still
  // answer, and exactly one warning is logged.
  EXPECT_FALSE(holder->FileHandler()->Exists());
  EXPECT_EQ(holder->FileHandler()->SetValue("a.b", "x").error().message(), "file does not exist");
  EXPECT_EQ(*holder->GetString("a.b"), "d");
  EXPECT_EQ(log_.sink->Matching("[WARN ] Ignoring config file: ").size(), 1u);
}

}  // namespace
}  // namespace ov::sysconfig
