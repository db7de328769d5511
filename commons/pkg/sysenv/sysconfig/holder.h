// Holder: how every service reads its configuration.
//
// A setting is named by a dotted key ("router.entrypoints.internalPort"). The holder
// answers it from its resolvers in order: the "OV_" environment variable of the key,
// the additional files, "system.yaml", the service's own resolvers; when none has it,
// the same search for the key's shared form ("shared.entrypoints.internalPort"); then
// the default of the key and the default of its shared form. An entry that is present
// but null ends the search with ConfigNilValueError.
//
// Values that are in encrypted form and decrypt with the node's master key are
// decrypted on read (GetString, GetJoinKey, Unmarshal); the older encrypted forms are
// read for secret keys only. Secret keys (see secret_key_matcher.h) print masked.
//
// Thread-safety: every operation may be called from any thread at any time, also while
// a file watcher applies changes; no lookup result is cached, so a change is seen by the
// next read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace ov::sysconfig {

// A predicate on a key: true when the key holds a secret.
using KeyMatcherFunc = std::function<bool(std::string_view key)>;
// Runs after the watched configuration files changed.
using UpdateListenersFunc = std::function<Status()>;

// The system file as the holder hands it out, to change it.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // False for the stand-in of a system file that failed to load.
  virtual bool Exists() const = 0;
  // The file's value of `key` (source kSourceNone with the reason when there is none).
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  // Writes the tree to the file when its text differs from the file's (atomically,
  // keeping the file's permission bits).
  virtual Status Save(const Context& ctx) = 0;
  // Sets `key` in the tree, creating missing levels; the file changes with Save only.
  // Texts, truth values, integers, floats and lists of these; no value writes "".
  virtual Status SetValue(std::string_view key, const Value& value) = 0;
};

// Where Unmarshal decodes to: a service's record bound to its schema (see record.h).
class RecordTarget {
 public:
  virtual ~RecordTarget() = default;
  // Decodes the nested table of every configuration value into the record.
  virtual Status Decode(const Value::Table& table) = 0;
};

class Holder {
 public:
  virtual ~Holder() = default;

  // The main system file's handler; a stand-in whose writes fail with "file does not
  // exist" when the file could not be loaded.
  virtual std::shared_ptr<sysconfig::FileHandler> FileHandler() const = 0;
  // The join key ("shared.security.joinKey", or the file named by
  // "shared.security.joinKeyFile"), decrypted and trimmed.
  virtual Result<std::string> GetJoinKey() const = 0;
  // The master key ("shared.security.masterKey" or its file) from its hexadecimal text.
  // Missing or empty: ConfigKeyNotFoundError for "shared.security.masterKey".
  virtual Result<crypto::SecretKeyPtr> GetMasterKey() const = 0;
  // The key's value as the path of an existing file or directory; a relative path is
  // taken below the product var directory.
  virtual Result<std::string> GetPath(std::string_view key) const = 0;
  // The key's value as text, not decrypted. Lists read "a,b".
  virtual Result<std::string> GetRawString(std::string_view key) const = 0;
  // "http://localhost:<router.entrypoints.internalPort>" (port 8046 when unreadable).
  virtual std::string GetRouterBaseUrl() const = 0;
  // GetRawString, decrypted when the text decrypts with the master key.
  virtual Result<std::string> GetString(std::string_view key) const = 0;
  // GetString, or `fallback` on any error.
  virtual std::string GetStringOrDefault(std::string_view key, std::string_view fallback) const = 0;
  // One line per key, "key (Source[: details]): value", secrets as "*****", in byte order
  // of the keys, without a line feed after the last line.
  virtual std::string PrintableEffectiveConfig() const = 0;
  // Decodes every key into a service's record (text values decrypted).
  virtual Status Unmarshal(RecordTarget& target) const = 0;
};

}  // namespace ov::sysconfig
