// Error: the JSON error body of the services' HTTP APIs, {"code":"...","message":"..."}.
//
// Middlewares (authentication, tenant, panic recovery) answer with it. As an error text
// it reads "Code: <code> ; Mesage: <message>" (the spelling clients already match on).
// A plain value; thread-safe to share.
#pragma once

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::httperror {

struct Error {
  std::string code;
  std::string message;

  // "Code: %s ; Mesage: %s".
  std::string String() const;
  // The JSON body: exactly the keys "code" and "message", in that order.
  std::string ToJson() const;
  // Reads a body (exact keys first, then case-insensitive; others ignored).
  static Result<Error> FromJson(std::string_view body);

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace ov::httperror
