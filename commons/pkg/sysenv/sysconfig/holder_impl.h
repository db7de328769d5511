// ConfigHolder: the Holder that Load builds (internal to the package; services use the
// Holder interface).
//
// Locking: one reader-writer lock, shared with the file resolvers that the holder owns.
// Lookups hold it for reading, file changes for writing. It is never held while the
// master key is read, a value is decrypted, the file is saved or listeners run.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/encrypt.h"
#include "commons/pkg/sysenv/sysconfig/file_resolver.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/sysenv/sysconfig/load.h"
#include "commons/pkg/sysenv/sysconfig/resolver.h"

namespace ov::sysconfig {

// A configured path: an absolute path unchanged, a relative one below the product var
// directory ("could not resolve path for relative file '<text>': <why>" without one).
Result<std::string> ResolveFilePath(std::string_view text);

class ConfigHolder final : public Holder, public ConfigFileEncryptor {
 public:
  ConfigHolder(std::shared_ptr<log::Logger> logger, KeyMatcherFunc is_secret,
               std::vector<UpdateListenersFunc> listeners, osutil::AtomicWriteHooks hooks = {});
  // Ends the file watchers and waits for them.
  ~ConfigHolder() override;

  // Holder.
  std::shared_ptr<sysconfig::FileHandler> FileHandler() const override;
  Result<std::string> GetJoinKey() const override;
  Result<crypto::SecretKeyPtr> GetMasterKey() const override;
  Result<std::string> GetPath(std::string_view key) const override;
  Result<std::string> GetRawString(std::string_view key) const override;
  std::string GetRouterBaseUrl() const override;
  Result<std::string> GetString(std::string_view key) const override;
  std::string GetStringOrDefault(std::string_view key, std::string_view fallback) const override;
  std::string PrintableEffectiveConfig() const override;
  Status Unmarshal(RecordTarget& target) const override;

  // ConfigFileEncryptor.
  Result<EncryptReport> Encrypt() override;

  // Building, by Load (before the holder is shared).
  const std::shared_ptr<std::shared_mutex>& lock() const { return lock_; }
  void AddResolver(std::shared_ptr<ValueResolver> resolver);
  void AddFileResolver(std::shared_ptr<ConfigFileResolver> resolver);
  void SetFileHandler(std::shared_ptr<sysconfig::FileHandler> handler);
  // Starts the watcher thread of a file that joined the holder.
  void Watch(std::shared_ptr<ConfigFileResolver> file, const FileWatchConfig& config,
             std::shared_ptr<const jobutil::Sleeper> sleeper);

  // Every key of every resolver, compared ignoring case, in byte order.
  std::vector<std::string> AllKeys() const;
  // Every key of AllKeys with its value; keys that fail to resolve are left out.
  ResolveReport ResolveAll() const;

 private:
  struct Text {
    std::string text;
    TextForm form;
  };

  // The lookup rules; the caller holds the lock for reading.
  Answer Resolve(std::string_view key, ConfigValue& scratch) const;
  Answer ResolveNonDefault(std::string_view key, ConfigValue& scratch) const;
  Result<Text> ReadText(std::string_view key) const;
  // `text` decrypted when it decrypts with the master key (`master`, when given, saves
  // reading it again).
  std::string DecryptIfNeeded(std::string_view key, std::string text, TextForm form,
                              const crypto::SecretKey* master = nullptr) const;
  Result<std::string> StringFromPropertyOrFile(std::string_view key) const;
  Result<std::string> GetPathFor(std::string_view path_key, std::string_view report_key) const;

  // Encryption of one key (encrypt.cc).
  std::string EncryptValueKey(const std::string& key, const crypto::SecretKey& master,
                              const crypto::EncryptFunc& encrypt);
  std::string EncryptKeyFile(const std::string& key, const crypto::SecretKey& master,
                             const crypto::EncryptFunc& encrypt);

  // The file watcher (load.cc).
  void WatchLoop(std::shared_ptr<ConfigFileResolver> file, FileWatchConfig config,
                 std::shared_ptr<const jobutil::Sleeper> sleeper);
  void HandleConfigFileChanges(const Context& ctx, const std::string& path,
                               const FileWatchConfig& config);
  void UpdateConfigFileValues(const Context& ctx, const ConfigFileResolver& fresh,
                              ConfigFileResolver& live, const std::vector<std::string>& keys);
  void ApplyValueChange(const Context& ctx, const ConfigFileResolver& fresh,
                        ConfigFileResolver& live, const std::string& key);
  void RunUpdateListeners(const Context& ctx);

  std::shared_ptr<std::shared_mutex> lock_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<log::Logger> logger_;
  KeyMatcherFunc is_secret_;
  std::vector<UpdateListenersFunc> listeners_;
  std::vector<std::shared_ptr<ValueResolver>> resolvers_;
  const ValueResolver* defaults_ = nullptr;
  std::vector<std::shared_ptr<ConfigFileResolver>> files_;
  std::shared_ptr<sysconfig::FileHandler> file_handler_;
  mutable crypto::SecretKeyPtr master_key_cache_;
  osutil::AtomicWriteHooks write_hooks_;

  CancelFunc stop_watchers_;
  Context watch_ctx_;
  bool watch_ctx_made_ = false;
  std::vector<std::thread> watchers_;
};

}  // namespace ov::sysconfig
