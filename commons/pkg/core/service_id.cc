/*
 * Parses and checks service ids of the form type@instance, and makes new instance ids. Parse
 * splits the text at its only "@" and hands both parts to Validate. Validate applies the same
 * character rule to each part, type first, and quotes the failing text in the error.
 */
#include "commons/pkg/core/service_id.h"

#include <algorithm>

#include "commons/pkg/core/ids.h"

namespace ov {
namespace {

// True when `part` matches ^[a-zA-Z0-9_-]+$.
bool IsValidPart(std::string_view part) {
  // The empty check matters: std::all_of is true for an empty range, so "@x" would otherwise pass.
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::string Quoted(std::string_view what, std::string_view value) {
  std::string out(what);
  out.append(": '").append(value).append("'");
  return out;
}

}  // namespace

Result<ServiceId> ServiceId::Parse(std::string_view text) {
  auto at = text.find('@');
  // Zero "@" or more than one fails here, e.g. "ovevt" or "a@b@c".
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return Unexpected(Quoted("invalid service id format", text), ErrorKind::kValidation);
  }
  std::string_view type = text.substr(0, at);
  std::string_view instance = text.substr(at + 1);
  OV_RETURN_IF_ERROR(Validate(type, instance));
  return ServiceId(std::string(type), std::string(instance));
}

Status ServiceId::Validate(std::string_view service_type, std::string_view instance_id) {
  if (!IsValidPart(service_type)) {
    return Unexpected(Quoted("invalid service type", service_type), ErrorKind::kValidation);
  }
  if (!IsValidPart(instance_id)) {
    return Unexpected(Quoted("invalid service instance id", instance_id), ErrorKind::kValidation);
  }
  return Ok();
}

// Lower-case ULID text: 26 letters and digits, so it always passes IsValidPart.
std::string NewInstanceId(const Clock& clock) { return NewUlid(clock, LetterCase::kLower); }

}  // namespace ov
