/*
 * Tests the service home layout, its creation from OV_PRODUCT_HOME, EnsureDirExists and the
 * AppHome built on a service home. Tests that touch the file system each make their own temporary
 * directory. Tests that call Create or ResolveProductVarDir set the variable through a guard that
 * puts the old value back, so no test leaks environment or files into the next. Path tests use
 * ServiceHomeAt and need no files. Create tests check the made directories and the exact error
 * texts. AppHome tests check the directories it makes at construction, how trusted certificate
 * files are filtered and ordered, and the panic when a directory cannot be made.
 */
#include "commons/pkg/sysenv/home/home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "commons/pkg/sysenv/home/app_home.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::home {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A uniquely named directory under the system temp directory, removed with everything in it when
// the object is destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so the template has to be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "ov-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets) OV_PRODUCT_HOME for one test and restores it afterwards.
class ProductHomeEnv {
 public:
  explicit ProductHomeEnv(std::optional<std::string> value) {
    // The previous value is captured before any change, so the destructor can restore it exactly,
    // or unset the variable if it had none.
    if (const char* old = ::getenv(kProductHomeEnvVar)) old_ = old;
    if (value) {
      ::setenv(kProductHomeEnvVar, value->c_str(), 1);
    } else {
      ::unsetenv(kProductHomeEnvVar);
    }
  }
  ~ProductHomeEnv() {
    if (old_) {
      ::setenv(kProductHomeEnvVar, old_->c_str(), 1);
    } else {
      ::unsetenv(kProductHomeEnvVar);
    }
  }

 private:
  std::optional<std::string> old_;
};

// Creates or truncates a file holding one byte; the temporary stream is flushed and closed at the
// end of the statement.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(ServiceHomeTest, Paths) {
  // The trailing separator is cleaned away, so every expected path starts with "/opt/x" and not
  // "/opt/x/".
  auto h = ServiceHomeAt("/opt/x/", "event");
  struct Case {
    std::string got, want;
  } cases[] = {
      {h->ArchivedLogDir(), "/opt/x/var/log/archived"},
      {h->ArchivedUsageDir(), "/opt/x/var/data/event/usage/archived"},
      {h->BackupDir(), "/opt/x/var/backup/event"},
      {h->BootstrapDir(), "/opt/x/var/bootstrap/event"},
      {h->CustomKeysDir(), "/opt/x/var/etc/security/keys"},
      {h->CustomTrustedCertsDir(), "/opt/x/var/etc/security/keys/trusted"},
      {h->DataDir(), "/opt/x/var/data/event"},
      {h->EtcDir(), "/opt/x/var/etc/event"},
      {h->LogDir(), "/opt/x/var/log"},
      {h->ProductHomeDir(), "/opt/x"},
      {h->ProductVarDir(), "/opt/x/var"},
      {h->SecurityDir(), "/opt/x/var/etc/security"},
      {h->SystemConfigFile(), "/opt/x/var/etc/system.yaml"},
      {h->UsageDir(), "/opt/x/var/data/event/usage"},
      {h->WorkDir(), "/opt/x/var/work/event"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Shared paths are the same for every service.
  EXPECT_EQ(ServiceHomeAt("/opt//x/.", "metadata")->LogDir(), "/opt/x/var/log");
}

TEST(ServiceHomeTest, CreateResolvesEnvironmentAndMakesDirectories) {
  TempDir tmp;
  // The trailing "/" in the variable is cleaned, which is why ProductHomeDir compares equal to the
  // temp path without it.
  ProductHomeEnv env(tmp.path() + "/");
  auto home = Create("event");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ((*home)->ProductHomeDir(), tmp.path());
  // Shared directories are made as well as the service's own; SystemConfigFile is left out because
  // it names a file.
  for (const auto& dir :
       {(*home)->BackupDir(), (*home)->BootstrapDir(), (*home)->DataDir(), (*home)->EtcDir(),
        (*home)->SecurityDir(), (*home)->CustomKeysDir(), (*home)->CustomTrustedCertsDir(),
        (*home)->LogDir(), (*home)->ArchivedLogDir(), (*home)->UsageDir(),
        (*home)->ArchivedUsageDir(), (*home)->WorkDir()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // A second start on the existing tree succeeds.
  EXPECT_TRUE(Create("event"));
  auto var = ResolveProductVarDir();
  ASSERT_TRUE(var);
  EXPECT_EQ(*var, tmp.path() + "/var");
}

// Create and ResolveProductVarDir must give the same product-home errors. An empty variable counts
// as unset, a missing home is reported by its cleaned path, and a plain file is rejected as home.
TEST(ServiceHomeTest, CreateErrors) {
  TempDir tmp;
  Touch(tmp.path() + "/file");
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt,
       "could not resolve Orvex product home directory, environment variable not set: "
       "OV_PRODUCT_HOME"},
      {"",
       "could not resolve Orvex product home directory, environment variable not set: "
       "OV_PRODUCT_HOME"},
      {tmp.path() + "/missing/", "stat " + tmp.path() + "/missing: no such file or directory"},
      {tmp.path() + "/file",
       "the resolved Orvex product home (using OV_PRODUCT_HOME) is not a directory: " + tmp.path() +
           "/file"},
  };
  for (const auto& c : cases) {
    // Scoped to one case, so the variable is restored before the next case sets its own.
    ProductHomeEnv env(c.env);
    auto home = Create("event");
    ASSERT_FALSE(home) << c.want;
    EXPECT_EQ(home.error().message(), c.want);
    auto var = ResolveProductVarDir();
    ASSERT_FALSE(var);
    EXPECT_EQ(var.error().message(), c.want);
  }
  EXPECT_THROW(Create(""), panicutil::PanicError);
}

// An existing file at the service's own path satisfies EnsureDirExists. A file where a parent
// belongs makes creation below it fail, and the error names the deepest path.
TEST(ServiceHomeTest, CreateAcceptsAFileInPlaceOfADirectoryButNotBelowOne) {
  TempDir tmp;
  ProductHomeEnv env(tmp.path());
  fs::create_directories(tmp.path() + "/var/backup");
  Touch(tmp.path() + "/var/backup/event");
  EXPECT_TRUE(Create("event"));

  TempDir other;
  // Guards are destroyed in reverse order, so other_env restores first and env puts back the
  // original value last.
  ProductHomeEnv other_env(other.path());
  fs::create_directories(other.path() + "/var");
  Touch(other.path() + "/var/bootstrap");  // a file where a parent directory belongs
  auto home = Create("event");
  ASSERT_FALSE(home);
  EXPECT_THAT(home.error().message(), HasSubstr(other.path() + "/var/bootstrap/event"));
  EXPECT_THAT(home.error().message(), HasSubstr("not a directory"));
}

// With umask 022 the 0750 bits pass unchanged, and every missing parent gets the same bits as the
// leaf.
TEST(EnsureDirExistsTest, MakesMissingParentsWithTheBits) {
  TempDir tmp;
  mode_t old_mask = ::umask(022);
  std::string dir = tmp.path() + "/a/b/c";
  EXPECT_TRUE(EnsureDirExists(dir, 0750));
  ::umask(old_mask);
  for (const auto& p : {tmp.path() + "/a", tmp.path() + "/a/b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
  EXPECT_TRUE(EnsureDirExists(dir, 0700));  // exists: nothing changes
}

// SetUp builds the AppHome over a fresh temp directory. Own() is the service's trusted directory
// below its etc directory; Shared() is the product-wide one below the security directory.
class AppHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = NewAppHome(ServiceHomeAt(tmp_.path(), "event")); }
  std::string Own() const { return tmp_.path() + "/var/etc/event/keys/trusted"; }
  std::string Shared() const { return tmp_.path() + "/var/etc/security/keys/trusted"; }

  TempDir tmp_;
  std::shared_ptr<const AppHome> home_;
};

TEST_F(AppHomeTest, InitMakesTheServiceDirectories) {
  for (const auto& dir :
       {home_->BackupDir(), home_->BootstrapDir(), home_->DataDir(), home_->EtcDir(),
        home_->LogDir(), home_->WorkDir(), tmp_.path() + "/var/etc/event/keys", Own(), Shared()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(home_->SystemConfigFile(), tmp_.path() + "/var/etc/system.yaml");
}

TEST_F(AppHomeTest, AllTrustedCertFilesOwnFirstThenShared) {
  for (const char* name : {"b.pem", "a.cer", "ca.CRT", "notes.txt"}) Touch(Own() + "/" + name);
  fs::create_directory(Own() + "/x.pem");
  for (const char* name : {"b.crt", "a.pem"}) Touch(Shared() + "/" + name);
  auto files = home_->AllTrustedCertFiles();
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(*files, ElementsAre(Own() + "/a.cer", Own() + "/b.pem", Shared() + "/a.pem",
                                  Shared() + "/b.crt"));
}

// A missing own directory fails the whole listing with its open error, even though the shared
// directory still holds a file.
TEST_F(AppHomeTest, AllTrustedCertFilesFailsWhenADirectoryIsGone) {
  Touch(Shared() + "/b.crt");
  fs::remove_all(Own());
  auto files = home_->AllTrustedCertFiles();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "open " + Own() + ": no such file or directory");
}

// A file at "keys" blocks the trusted directory below it. NewAppHome reports this by panicking,
// naming the directory it could not ensure, and not by returning an error.
TEST(AppHomeInitTest, DirectoryThatCannotBeMadeIsAPanic) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/var/etc/event");
  Touch(tmp.path() + "/var/etc/event/keys");
  try {
    NewAppHome(ServiceHomeAt(tmp.path(), "event"));
    FAIL() << "no panic";
  } catch (const panicutil::PanicError& e) {
    std::string trusted = tmp.path() + "/var/etc/event/keys/trusted";
    EXPECT_THAT(e.what(),
                ::testing::StartsWith("failed to ensure directory '" + trusted + "' exists: "));
  }
}

}  // namespace
}  // namespace ov::home
