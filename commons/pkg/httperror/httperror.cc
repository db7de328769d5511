/*
 * Encodes and decodes the JSON error body. ToJson writes code and then message through an ordered
 * object. FromJson parses without exceptions, rejects anything but an object, and fills each field
 * through ReadText.
 */
#include "commons/pkg/httperror/httperror.h"

#include <nlohmann/json.hpp>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/json.h"

namespace ov::httperror {

namespace {

// The text member `key`: the exact key, else the first one equal to it in any case.
Status ReadText(const nlohmann::json& object, std::string_view key, std::string& out) {
  // An exact key wins; otherwise the first key equal to it ignoring case, in iteration order, is
  // used, so {"CODE":"x"} fills code. A missing or null member leaves out unchanged and succeeds.
  auto it = object.find(key);
  if (it == object.end()) {
    for (auto m = object.begin(); m != object.end(); ++m) {
      const std::string& k = m.key();
      if (k.size() == key.size() &&
          std::equal(k.begin(), k.end(), key.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        it = m;
        break;
      }
    }
  }
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    // A non-string value fails with a message in the shape of Go's encoding/json error; a number
    // under "code" reports type number.
    return Unexpected(Sprintf("json: cannot unmarshal %s into Go struct field Error.%s of type string",
                              it->type_name(), key));
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

std::string Error::String() const { return Sprintf("Code: %s ; Mesage: %s", code, message); }

std::string Error::ToJson() const {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["code"] = code;
  v["message"] = message;
  return json::Marshal(v);
}

Result<Error> Error::FromJson(std::string_view body) {
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Unexpected("invalid JSON error body", ErrorKind::kInvalidArgument);
  if (!v.is_object()) return Unexpected("JSON error body is not an object", ErrorKind::kInvalidArgument);
  Error out;
  OV_RETURN_IF_ERROR(ReadText(v, "code", out.code));
  OV_RETURN_IF_ERROR(ReadText(v, "message", out.message));
  return out;
}

}  // namespace ov::httperror
