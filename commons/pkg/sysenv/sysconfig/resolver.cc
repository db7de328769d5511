/*
 * Implements the environment and defaults resolvers and the classification of texts as encrypted
 * forms. ValueResolver::Lookup adapts GetValue to the Answer form by filling the caller's scratch.
 * The environment resolver fills the scratch directly from the "OV_" variable. The defaults
 * resolver answers with pointers into its own table and computes each text's form once at
 * construction. An Answer points either at the scratch or at a resolver-owned entry, so it stays
 * valid only while that object lives.
 */
#include "commons/pkg/sysenv/sysconfig/resolver.h"

#include <cstdlib>
#include <cstring>

#include "commons/pkg/crypto/value_encryption.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"

extern char** environ;

namespace ov::sysconfig {

TextForm ClassifyText(std::string_view text) {
  // The forms are recognised by their shape alone, so any key serves to ask whether
  // Decrypt takes the text for an encrypted value at all.
  static const crypto::SecretKeyPtr kProbe = crypto::NewSecretKey(std::string(32, '\0'));
  TextForm form;
  form.known = true;
  // A text counts as the current form when Decrypt succeeds, or fails with any error other than
  // "not encoded"; a well-formed ciphertext under the wrong key still qualifies. The legacy check
  // runs only when the current check fails.
  auto current = crypto::Decrypt(text, *kProbe, crypto::LegacyForms::kReject);
  form.current = current || !crypto::IsNotEncodedEncryptionErr(current.error());
  if (!form.current) {
    auto legacy = crypto::Decrypt(text, *kProbe, crypto::LegacyForms::kAccept);
    form.legacy = legacy || !crypto::IsNotEncodedEncryptionErr(legacy.error());
  }
  return form;
}

// An empty Answer means no answer, and the scratch is left holding whatever GetValue returned.
Answer ValueResolver::Lookup(std::string_view key, ConfigValue& scratch) const {
  scratch = GetValue(key);
  if (!scratch.HasAnswer()) return {};
  return {&scratch, {}};
}

namespace {

// getenv of the key's variable, with the name built on the stack for ordinary keys.
const char* GetEnvForKey(std::string_view key) {
  char buf[256];
  // The +4 covers the "OV_" prefix and the terminating NUL. Longer keys use KeyToEnvVarName's heap
  // string instead. For example, "event.port" is looked up as "OV_EVENT_PORT".
  if (key.size() + 4 > sizeof(buf)) return std::getenv(KeyToEnvVarName(key).c_str());
  std::memcpy(buf, "OV_", 3);
  char* p = buf + 3;
  for (char c : key) {
    *p++ = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  *p = '\0';
  return std::getenv(buf);
}

}  // namespace

std::vector<std::string> EnvironmentVariableResolver::AllKeys() const {
  std::vector<std::string> keys;
  // Only "OV_" entries are kept, and the name before '=' is turned back into a key.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("OV_")) continue;
    keys.push_back(EnvVarNameToKey(entry.substr(0, entry.find('='))));
  }
  return keys;
}

ConfigValue EnvironmentVariableResolver::GetValue(std::string_view key) const {
  ConfigValue out;
  Lookup(key, out);
  // When the variable is unset, the result is an empty ConfigValue.
  if (!out.HasAnswer()) out = ConfigValue{};
  return out;
}

Answer EnvironmentVariableResolver::Lookup(std::string_view key, ConfigValue& scratch) const {
  const char* text = GetEnvForKey(key);
  if (text == nullptr) return {};
  scratch.value = Value(std::string(text));
  scratch.source = kSourceEnvironment;
  // The variable's name is recorded as the source detail.
  scratch.source_details = KeyToEnvVarName(key);
  return {&scratch, {}};
}

DefaultValueResolver::DefaultValueResolver(
    const std::map<std::string, Value, std::less<>>& defaults) {
  for (const auto& [key, value] : defaults) {
    // The source detail is the key itself. Only text defaults get a classified form; other kinds
    // keep a default-initialised form.
    Entry entry{ConfigValue{value, std::string(kSourceDefault), key}, {}};
    if (const std::string* s = value.AsString()) entry.form = ClassifyText(*s);
    values_.emplace(key, std::move(entry));
  }
}

std::vector<std::string> DefaultValueResolver::AllKeys() const {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [key, entry] : values_) keys.push_back(key);
  return keys;
}

ConfigValue DefaultValueResolver::GetValue(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return ConfigValue{};
  return it->second.value;
}

// The scratch is unused; the Answer points into values_ and lives as long as this resolver.
Answer DefaultValueResolver::Lookup(std::string_view key, ConfigValue&) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {};
  return {&it->second.value, it->second.form};
}

}  // namespace ov::sysconfig
