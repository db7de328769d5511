#include "commons/pkg/supportbundle/mask.h"

#include <nlohmann/json.hpp>

#include "commons/pkg/sysenv/sysconfig/secret_key_matcher.h"

namespace ov::supportbundle {

namespace {

bool HoldsNothing(const nlohmann::json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

std::string MaskUrlCredentials(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    std::size_t authority = scheme_end + 3;
    // The authority ends at the path, query or fragment, or where the text stops being
    // a URL (white space, quotes, a list separator).
    std::size_t end = text.find_first_of("/?#\"' \t\r\n,;", authority);
    if (end == std::string_view::npos) end = text.size();
    std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    search = end;
    if (at == std::string_view::npos || at < authority) continue;
    std::size_t colon = text.find(':', authority);
    std::size_t mask_from = (colon != std::string_view::npos && colon < at) ? colon + 1 : authority;
    if (mask_from == at) continue;  // "user:@host": nothing to hide
    out.append(text.substr(copied, mask_from - copied));
    out.append(kMaskedValue);
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void MaskSecrets(nlohmann::json& tree) {
  if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (sysconfig::DefaultSecretKeyMatcher(it.key()) && !HoldsNothing(it.value())) {
        it.value() = std::string(kMaskedValue);
      } else {
        MaskSecrets(it.value());
      }
    }
  } else if (tree.is_array()) {
    for (auto& item : tree) MaskSecrets(item);
  } else if (tree.is_string()) {
    const std::string& text = tree.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) tree = MaskUrlCredentials(text);
  }
}

}  // namespace ov::supportbundle
