/*
 * Decides whether a configuration key names a secret by testing only its last dotted segment
 * against four suffixes, ignoring letter case.
 */
#include "commons/pkg/sysenv/sysconfig/secret_key_matcher.h"

#include <cctype>

namespace ov::sysconfig {
namespace {

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // Only the text is lowered, so every suffix passed in must already be lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool DefaultSecretKeyMatcher(std::string_view key) {
  std::size_t dot = key.rfind('.');
  std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  for (std::string_view suffix : {"key", "password", "secret", "token"}) {
    if (EndsWithIgnoreCase(last, suffix)) return true;
  }
  return false;
}

}  // namespace ov::sysconfig
