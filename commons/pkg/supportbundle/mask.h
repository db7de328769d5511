// Masking of secrets in configuration trees copied into a bundle.
//
// A value is masked ("*****") when its key is a secret key by the configuration
// holder's rule (the last dotted segment ends in key, password, secret or token, in any
// letter case; sysconfig::DefaultSecretKeyMatcher), whatever the value is: text,
// number, truth value, list or mapping. Null and empty texts stay, as they hold
// nothing. In every other text the credentials of URLs are masked
// ("postgres://user:*****@db:5432/x", "https://*****@host" for a bare user or token).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::supportbundle {

inline constexpr std::string_view kMaskedValue = "*****";

// Masks `tree` in place (see above).
void MaskSecrets(nlohmann::json& tree);

// `text` with the password of every URL in it masked ("scheme://user:*****@host"), or the
// whole user part when it has no password ("scheme://*****@host").
std::string MaskUrlCredentials(std::string_view text);

}  // namespace ov::supportbundle
