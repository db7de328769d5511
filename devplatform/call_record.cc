/*
 * Copies a call's client metadata out of gRPC into an owned multimap, and looks up a value by key
 * while ignoring the key's case.
 */
#include "devplatform/call_record.h"

#include <grpcpp/server_context.h>

#include <algorithm>
#include <cctype>

namespace ov::devplatform {

Metadata ClientMetadata(const grpc::CallbackServerContext& context) {
  Metadata out;
  for (const auto& [key, value] : context.client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

std::optional<std::string> MetadataValue(const Metadata& metadata, std::string_view key) {
  // Only the key asked for is lowered: stored keys are taken as already lower case, so
  // "Authorization" finds the entry "authorization".
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = metadata.find(lower);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

}  // namespace ov::devplatform
