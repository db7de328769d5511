// Rule expressions of routers.
//
// A rule is a boolean expression of matchers joined with "&&", "||" and "!" and grouped
// with parentheses ("!" binds tightest, then "&&", then "||"). Arguments are strings in
// backticks or double quotes. Matchers:
//   Path(`/p`)              the path equals /p
//   PathPrefix(`/p`)        the path starts with /p
//   PathRegexp(`re`)        RE2 search over the path (anchor it with ^ and $ as needed)
//   Header(`name`, `v`)     some value of the header equals v
//   HeaderRegexp(`name`, `re`)  some value of the header matches re (search)
//   Host(`h`), HostRegexp(`re`) the request host without port (case-insensitive)
//   Method(`GET`)           the request method
// Rule syntax "v2" also accepts several arguments to Path, PathPrefix, Host and Method
// (any of them) and the older names Headers and HeadersRegexp; "v3" (and "", the
// default) takes one argument each, and both syntaxes accept either name.
//
// Matchers see the percent-decoded path (Request::path): rules are written for paths as
// services declare them ("/metadata/(.*)"), and decoding makes "/a%2Fb" and "/a/b" the
// same to a rule, as the rewrites and the upstream see it.
//
// Thread-safety: a parsed Rule is immutable and may be matched from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "proxyengine/http.h"

namespace ov::proxyengine {

class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool Match(const Request& r) const = 0;
};

// Parses and compiles a rule. `syntax` is "", "v2" or "v3". Errors (kValidation) name
// what is wrong: an unknown matcher, a wrong number of arguments, a bad regular
// expression, a syntax error with its position.
Result<std::unique_ptr<const Rule>> ParseRule(std::string_view rule, std::string_view syntax);

}  // namespace ov::proxyengine
