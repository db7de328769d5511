#include <functional>
#include <mutex>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/fileio.h"
#include "commons/pkg/sysenv/sysconfig/holder_impl.h"
#include "commons/pkg/sysenv/sysconfig/strings.h"
#include "commons/pkg/utils/atomic_write.h"

namespace ov::sysconfig {
namespace {

// Key files hold secrets: only their owner may read them.
constexpr mode_t kKeyFilePermissions = 0600;

// The steps every secret goes through, whatever holds it.
std::string EncryptValueIfNeeded(const std::function<Result<std::string>()>& read,
                                 const std::function<Status(const std::string&)>& write,
                                 const crypto::SecretKey& master,
                                 const crypto::EncryptFunc& encrypt) {
  auto text = read();
  if (!text) return text.error().message();
  auto plain = crypto::Decrypt(*text, master, crypto::LegacyForms::kAccept);
  if (plain) return "already encrypted";
  if (!crypto::IsNotEncodedEncryptionErr(plain.error())) {
    // In an encrypted form, but not one this master key opens (another key, or a damaged
    // value). Encrypting it again would bury it under a layer no reader takes off.
    return "left unchanged, encrypted but not with the master key: " + plain.error().message();
  }
  auto sealed = encrypt(*text);
  if (!sealed) return "content could not be encrypted. Error: " + sealed.error().message();
  if (Status st = write(*sealed); !st) {
    return "could not update value. Error: " + st.error().message();
  }
  return "encrypted successfully";
}

}  // namespace

std::string EncryptReport::String() const {
  std::string out;
  for (const auto& [key, result] : keys_result) {
    if (!out.empty()) out.push_back('\n');
    out.append(key).append(": ").append(result);
  }
  return out;
}

Result<EncryptReport> ConfigHolder::Encrypt() {
  OV_ASSIGN_OR_RETURN(crypto::SecretKeyPtr master, GetMasterKey());
  OV_ASSIGN_OR_RETURN(crypto::EncryptFunc encrypt, crypto::EncryptFuncBySecretKey(master));
  EncryptReport report;
  for (const std::string& key : AllKeys()) {
    std::string_view secret_key = key;
    const bool is_file = EndsWithFold(key, "file");
    if (is_file) secret_key.remove_suffix(4);
    if (EqualFold(secret_key, kMasterKey)) continue;
    if (!is_secret_(secret_key)) continue;
    report.keys_result[key] = is_file ? EncryptKeyFile(key, *master, encrypt)
                                      : EncryptValueKey(key, *master, encrypt);
  }
  return report;
}

std::string ConfigHolder::EncryptValueKey(const std::string& key, const crypto::SecretKey& master,
                                          const crypto::EncryptFunc& encrypt) {
  std::shared_ptr<sysconfig::FileHandler> handler = FileHandler();
  return EncryptValueIfNeeded(
      [&]() -> Result<std::string> {
        ConfigValue cv = handler->GetValue(key);
        if (!cv.HasAnswer()) return Unexpected("does not exist in the config file");
        const std::string* text = cv.value.AsString();
        if (text == nullptr) return Unexpected("ignored, not a string value");
        return *text;
      },
      [&](const std::string& sealed) { return handler->SetValue(key, Value(sealed)); }, master,
      encrypt);
}

std::string ConfigHolder::EncryptKeyFile(const std::string& key, const crypto::SecretKey& master,
                                         const crypto::EncryptFunc& encrypt) {
  auto raw = GetRawString(key);
  if (!raw) return raw.error().message();
  auto path = ResolveFilePath(*raw);
  if (!path) return path.error().message();
  // The key file is replaced as a whole (a new file beside it, flushed, renamed over it):
  // a failure at any point leaves the old content, so the key is never lost.
  AtomicWriteLoggerAdapter log(logger_);
  osutil::AtomicWriteFileHelper writer(&log, write_hooks_);
  std::string result = EncryptValueIfNeeded(
      [&] { return ReadWholeFile(*path); },
      [&](const std::string& sealed) {
        return writer.WriteFile(Background(), *path, sealed, kKeyFilePermissions);
      },
      master, encrypt);
  return "file '" + *path + "' - " + result;
}

}  // namespace ov::sysconfig
