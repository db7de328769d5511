// Encryption in place of the secrets that are still plain text in "system.yaml" and in
// key files.
//
// A service that owns the node's system file calls Encrypt at start, once the master key
// is available: every secret key (see secret_key_matcher.h) whose value in the system
// file is plain text is encrypted with the master key in the tree (the caller then saves
// the file through the FileHandler); a key file named by a "...File" key of a secret
// is replaced at once by its encrypted content. The master key itself is never
// encrypted. A value that is already in an encrypted form is never encrypted again,
// also when it does not decrypt with this master key (a second layer could never be
// taken off by the readers).
#pragma once

#include <map>
#include <string>

#include "commons/pkg/core/error.h"

namespace ov::sysconfig {

// What Encrypt did, key by key: "encrypted successfully", "already encrypted",
// "does not exist in the config file", "ignored, not a string value", ..., and for a key
// file "file '<path>' - " and one of these.
struct EncryptReport {
  std::map<std::string, std::string> keys_result;
  // One line per key, "key: result", in byte order of the keys, without a line feed
  // after the last line.
  std::string String() const;
};

class ConfigFileEncryptor {
 public:
  virtual ~ConfigFileEncryptor() = default;
  // Fails only when the master key cannot be read or is of an unsupported size.
  virtual Result<EncryptReport> Encrypt() = 0;
};

}  // namespace ov::sysconfig
