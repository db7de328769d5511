#include "commons/pkg/sysenv/sysconfig/errors.h"

#include <cctype>

#include "commons/pkg/sysenv/sysconfig/strings.h"

namespace ov::sysconfig {
namespace {

constexpr std::string_view kNotFoundPrefix = "config key not found: ";
constexpr std::string_view kNilPrefix = "cannot process unexpected nil value: ";

// The key rides as the error's cause: an error of the same kind whose text is the key.
// An error is one of ours when its text is what we make from that key, so an ordinary
// wrapper around some other error of the kind is never mistaken for one.
const Error* FindKeyed(const Error& err, ErrorKind kind, std::string_view prefix) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* key = e->cause();
    if (e->kind() != kind || key == nullptr || key->kind() != kind || key->cause() != nullptr) {
      continue;
    }
    const std::string& text = e->message();
    const std::string& k = key->message();
    if (text.size() == prefix.size() + k.size() && text.starts_with(prefix) && text.ends_with(k)) {
      return key;
    }
    // A not-found error with a message of its own names its key in quotes.
    if (kind == ErrorKind::kNotFound && text.find("'" + k + "'") != std::string::npos) return key;
  }
  return nullptr;
}

}  // namespace

Error ConfigKeyNotFoundError(std::string_view key, std::string_view message) {
  std::string text = message.empty() ? std::string(kNotFoundPrefix) + std::string(key)
                                     : std::string(message);
  return Error(std::move(text), Error(std::string(key), ErrorKind::kNotFound),
               ErrorKind::kNotFound);
}

Error ConfigNilValueError(std::string_view key) {
  return Error(std::string(kNilPrefix) + std::string(key),
               Error(std::string(key), ErrorKind::kInvalidArgument), ErrorKind::kInvalidArgument);
}

bool IsConfigKeyNotFoundError(const Error& err) {
  return FindKeyed(err, ErrorKind::kNotFound, kNotFoundPrefix) != nullptr;
}

bool IsConfigNilValueError(const Error& err) {
  return FindKeyed(err, ErrorKind::kInvalidArgument, kNilPrefix) != nullptr;
}

std::optional<std::string> NotFoundKey(const Error& err) {
  const Error* key = FindKeyed(err, ErrorKind::kNotFound, kNotFoundPrefix);
  if (key == nullptr) return std::nullopt;
  return key->message();
}

bool IsKeyNotFoundError(const Error& err, std::string_view key) {
  auto found = NotFoundKey(err);
  return found && EqualFold(*found, key);
}

bool IsMasterKeyNotFoundError(const Error& err) { return IsKeyNotFoundError(err, kMasterKey); }
bool IsJoinKeyNotFoundError(const Error& err) { return IsKeyNotFoundError(err, kJoinKey); }

std::string KeyToEnvVarName(std::string_view key) {
  std::string name = "OV_";
  name.reserve(3 + key.size());
  for (char c : key) {
    name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::string EnvVarNameToKey(std::string_view name) {
  std::string key;
  if (name.size() <= 3) return key;
  for (char c : name.substr(3)) {
    key.push_back(c == '_' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

}  // namespace ov::sysconfig
