/*
 * Checks the holder's encryptor: which secrets of the system file and key files it encrypts with
 * the master key, what it reports for each key, and what it leaves alone. Each test writes the
 * master key, loads a holder over the temporary product home, runs Encrypt, and then inspects the
 * report text, the values read back and the files on disk. The system file itself changes only
 * when the file handler is saved.
 */
#include <sys/stat.h>

#include <cerrno>

#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/tests/fixture.h"

namespace ov::sysconfig {
namespace {

using testing::ConfigTest;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::WriteAll;

class EncryptTest : public ConfigTest {
 protected:
  // Every test starts with the master key in place; the last test removes it to check the error.
  EncryptTest() { WriteAll(SecurityFile("master.key"), testing::kMasterKeyHex); }

  Result<EncryptReport> Encrypt(Holder& holder) { return AsEncryptor(holder)->Encrypt(); }
  // The decoded result is dereferenced without a check, so the hex given must be a valid key.
  static crypto::SecretKeyPtr Key(const char* hex) { return *crypto::DecodeSecretKeyFromHex(hex); }
};

TEST_F(EncryptTest, EncryptsPlainSecretsOfTheSystemFile) {
  // A value that is already encrypted, but with another key, so the encryptor must leave it
  // untouched and say why.
  const std::string other = *crypto::Encrypt("x", crypto::kAesGcm256, *Key(testing::kOtherKeyHex));
  WriteSystemFile(R"(# secrets below
shared:
    security:
        joinKey: plainjoin # the installer wrote it
        masterKey: )" + std::string(testing::kMasterKeyHex) + R"(
    database:
        password: ""
        user: admin
        token: 5
        apiKey: [a, b]
        oldSecret: )" + other + "\n");
  // A secret key that only the environment sets; the report lists it as absent from the file.
  ScopedEnv env("OV_X_ACCESSTOKEN", "t");
  auto holder = LoadHolder();
  auto report = Encrypt(*holder);
  ASSERT_TRUE(report) << report.error().message();
  const std::string key_id = Key(testing::kMasterKeyHex)->Id();
  // The report has one line per key in key order: non-string secrets are ignored, the empty
  // password is still encrypted, and joinKeyFile fails because join.key does not exist in this
  // test.
  EXPECT_EQ(report->String(),
            "shared.database.apiKey: ignored, not a string value\n"
            "shared.database.oldSecret: left unchanged, encrypted but not with the master key: "
            "key-id does not match; provided: '" + key_id + "', used: '" +
                Key(testing::kOtherKeyHex)->Id() +
                "'\n"
                "shared.database.password: encrypted successfully\n"
                "shared.database.token: ignored, not a string value\n"
                "shared.security.joinKey: encrypted successfully\n"
                "shared.security.joinKeyFile: file '" + SecurityFile("join.key") +
                "' - open " + SecurityFile("join.key") + ": no such file or directory\n"
                "x.accesstoken: does not exist in the config file");
  // Reads see the plain values; the file changes with Save only, comments kept.
  EXPECT_EQ(*holder->GetJoinKey(), "plainjoin");
  EXPECT_EQ(*holder->GetString("shared.database.password"), "");
  EXPECT_NE(ReadAll(SystemFile()).find("joinKey: plainjoin"), std::string::npos);
  ASSERT_TRUE(holder->FileHandler()->Save(Background()));
  const std::string saved = ReadAll(SystemFile());
  EXPECT_EQ(saved.find("plainjoin"), std::string::npos);
  EXPECT_NE(saved.find("joinKey: " + key_id + ".aesgcm256."), std::string::npos);
  EXPECT_NE(saved.find("# the installer wrote it"), std::string::npos);
  EXPECT_NE(saved.find("oldSecret: " + other), std::string::npos);  // not encrypted twice
  // The master key entry is kept as written.
  EXPECT_NE(saved.find("masterKey: " + std::string(testing::kMasterKeyHex)), std::string::npos);

  // A second run finds nothing to do.
  auto again = Encrypt(*LoadHolder());
  ASSERT_TRUE(again);
  // A fresh holder reads the saved file, so both secrets are now reported as already encrypted.
  EXPECT_EQ(again->keys_result["shared.security.joinKey"], "already encrypted");
  EXPECT_EQ(again->keys_result["shared.database.password"], "already encrypted");
}

TEST_F(EncryptTest, KeyFileIsReplacedAtomicallyWithOwnerOnlyPermissions) {
  // The file starts readable by others, so the permission check below shows that the encryptor
  // narrows it to the owner.
  WriteAll(SecurityFile("join.key"), "0a0b0c\n");
  ::chmod(SecurityFile("join.key").c_str(), 0644);
  auto holder = LoadHolder();
  auto report = Encrypt(*holder);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->keys_result["shared.security.joinKeyFile"],
            "file '" + SecurityFile("join.key") + "' - encrypted successfully");
  EXPECT_EQ(report->keys_result.count("shared.security.masterKeyFile"), 0u);
  struct stat st {};
  ::stat(SecurityFile("join.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ReadAll(SecurityFile("join.key")).starts_with(Key(testing::kMasterKeyHex)->Id()));
  // Reading the join key decrypts the file's new content back to the plain key, without its line
  // break.
  EXPECT_EQ(*holder->GetJoinKey(), "0a0b0c");
}

TEST_F(EncryptTest, FailedKeyFileWriteKeepsTheKey) {
  WriteAll(SecurityFile("join.key"), "0a0b0c\n");
  osutil::AtomicWriteHooks hooks;
  // Every fsync of the atomic write fails with EIO, so the key file cannot be replaced.
  hooks.fsync = [](int) { return EIO; };
  auto holder = LoadHolder({WithAtomicWriteHooks(hooks)});
  auto report = Encrypt(*holder);
  ASSERT_TRUE(report);
  const std::string& result = report->keys_result["shared.security.joinKeyFile"];
  EXPECT_TRUE(result.starts_with("file '" + SecurityFile("join.key") +
                                 "' - could not update value. Error: failed performing atomic "
                                 "write to file"))
      << result;
  // The original content survives the failed write byte for byte.
  EXPECT_EQ(ReadAll(SecurityFile("join.key")), "0a0b0c\n");
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_ / "var/etc/security")) {
    ++files;
  }
  EXPECT_EQ(files, 2u);  // no temporary file left beside the keys
}

TEST_F(EncryptTest, WithoutMasterKeyThereIsNoReport) {
  std::filesystem::remove(SecurityFile("master.key"));
  auto report = Encrypt(*LoadHolder());
  // Without a master key, Encrypt returns an error instead of a report.
  ASSERT_FALSE(report);
  EXPECT_TRUE(IsMasterKeyNotFoundError(report.error()));
}

TEST_F(EncryptTest, NoopHandlerReportsMissingValues) {
  // An unparsable system file leaves the holder with a handler that has no file, so even a secret
  // set in the environment is reported as absent from the file.
  WriteSystemFile("a: [\n");
  ScopedEnv env("OV_DB_PASSWORD", "p");
  auto report = Encrypt(*LoadHolder());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->keys_result["db.password"], "does not exist in the config file");
}

}  // namespace
}  // namespace ov::sysconfig
