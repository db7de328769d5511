/*
 * Implements the weak conversions that RecordSchema's field decoders call, the encoders its
 * printing uses, and the name lookup and path joining that Decode relies on. Each DecodeValue
 * overload tests the Value's kind in a fixed order and either writes `out` or returns an error
 * naming `path`. Errors come from two helpers: one for kinds with no conversion, one wrapping a
 * parse failure. The integer kinds share ToInt, and the list and map decoders build into a local
 * that is assigned to `out` only when every element succeeds, so a failed element leaves the field
 * as it was.
 */
#include "commons/pkg/sysenv/sysconfig/record.h"

#include <limits>

#include "commons/pkg/core/duration.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/sysenv/sysconfig/strings.h"

namespace ov::sysconfig {
namespace {

// The message quotes the offending value's plain text next to its kind, so the error shows what
// was actually found.
std::unexpected<Error> Unconvertible(const Value& v, std::string_view path,
                                     std::string_view type) {
  return Unexpected("'" + std::string(path) + "' expected type '" + std::string(type) +
                    "', got unconvertible type '" + std::string(v.KindName()) + "', value: '" +
                    PlainText(v, true) + "'");
}

// The parse error is kept as the cause of the returned error, and its message is appended after
// the path and type.
std::unexpected<Error> CannotParse(std::string_view path, std::string_view type,
                                   const Error& cause) {
  return Unexpected(Error("cannot parse '" + std::string(path) + "' as " + std::string(type) +
                              ": " + cause.message(),
                          cause));
}

// A float is truncated by static_cast, so 2.9 gives 2 and -2.9 gives -2. `bits` only limits texts
// through ParseInt; ints, bools and floats pass through unchecked, which is why the int overload
// checks the range again.
Result<int64_t> ToInt(const Value& v, std::string_view path, int bits) {
  if (const int64_t* i = v.AsInt()) return *i;
  if (const bool* b = v.AsBool()) return *b ? 1 : 0;
  if (const double* d = v.AsFloat()) return static_cast<int64_t>(*d);
  if (const std::string* s = v.AsString()) {
    // An empty text reads as 0 rather than as a parse error.
    if (s->empty()) return 0;
    // Base 0 lets the text's prefix choose the base, so "0x1F" gives 31.
    auto parsed = ParseInt(*s, 0, bits);
    if (!parsed) return CannotParse(path, "int", parsed.error());
    return *parsed;
  }
  return Unconvertible(v, path, bits == 64 ? "int64" : "int");
}

}  // namespace

// The exact lookup runs first; the fallback scans linearly and returns the first case-insensitive
// match that the table's iteration yields.
const Value* FindField(const Value::Table& table, std::string_view name) {
  if (auto it = table.find(name); it != table.end()) return &it->second;
  for (const auto& [key, value] : table) {
    if (EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// For example, ("event", "port") gives "event.port" and ("", "port") gives "port".
std::string JoinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

Status DecodeValue(const Value& v, std::string& out, std::string_view path) {
  if (const std::string* s = v.AsString()) {
    out = *s;
  } else if (const bool* b = v.AsBool()) {
    // Truth values become "1" and "0", not "true" and "false".
    out = *b ? "1" : "0";
  } else if (const int64_t* i = v.AsInt()) {
    out = std::to_string(*i);
  } else if (const double* d = v.AsFloat()) {
    out = FormatFloat(*d, 'f', -1, 64);
  } else {
    return Unconvertible(v, path, "string");
  }
  return Ok();
}

Status DecodeValue(const Value& v, bool& out, std::string_view path) {
  if (const bool* b = v.AsBool()) {
    out = *b;
  } else if (const int64_t* i = v.AsInt()) {
    out = *i != 0;
  } else if (const double* d = v.AsFloat()) {
    // Any nonzero float is true, so 0.5 decodes as true.
    out = *d != 0;
  } else if (const std::string* s = v.AsString()) {
    // An empty text is false and never reaches ParseBool.
    if (s->empty()) {
      out = false;
      return Ok();
    }
    auto parsed = ParseBool(*s);
    if (!parsed) return CannotParse(path, "bool", parsed.error());
    out = *parsed;
  } else {
    return Unconvertible(v, path, "bool");
  }
  return Ok();
}

Status DecodeValue(const Value& v, int64_t& out, std::string_view path) {
  OV_ASSIGN_OR_RETURN(out, ToInt(v, path, 64));
  return Ok();
}

Status DecodeValue(const Value& v, int& out, std::string_view path) {
  OV_ASSIGN_OR_RETURN(int64_t i, ToInt(v, path, 32));
  // This check is needed because ToInt does not range-check non-text kinds; for example, an int
  // value of 3000000000 fails here.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return Unexpected("cannot parse '" + std::string(path) + "' as int: value " +
                      std::to_string(i) + " out of range");
  }
  out = static_cast<int>(i);
  return Ok();
}

Status DecodeValue(const Value& v, double& out, std::string_view path) {
  if (const double* d = v.AsFloat()) {
    out = *d;
  } else if (const int64_t* i = v.AsInt()) {
    out = static_cast<double>(*i);
  } else if (const bool* b = v.AsBool()) {
    out = *b ? 1 : 0;
  } else if (const std::string* s = v.AsString()) {
    if (s->empty()) {
      out = 0;
      return Ok();
    }
    auto parsed = ParseFloat(*s, 64);
    if (!parsed) return CannotParse(path, "float", parsed.error());
    out = *parsed;
  } else {
    return Unconvertible(v, path, "float64");
  }
  return Ok();
}

// There is no empty-text shortcut here, so an empty text goes to ParseDuration and succeeds or
// fails as that function decides.
Status DecodeValue(const Value& v, std::chrono::nanoseconds& out, std::string_view path) {
  if (const std::string* s = v.AsString()) {
    auto parsed = ParseDuration(*s);
    if (!parsed) return CannotParse(path, "duration", parsed.error());
    out = *parsed;
    return Ok();
  }
  // Numbers and truth values count nanoseconds, so 5 means 5ns, 1.9 truncates to 1ns and true is
  // 1ns. Lists and tables skip ToInt and get the duration-typed error instead.
  if (v.AsInt() != nullptr || v.AsFloat() != nullptr || v.AsBool() != nullptr) {
    OV_ASSIGN_OR_RETURN(int64_t ns, ToInt(v, path, 64));
    out = std::chrono::nanoseconds(ns);
    return Ok();
  }
  return Unconvertible(v, path, "time.Duration");
}

Status DecodeValue(const Value& v, std::vector<std::string>& out, std::string_view path) {
  std::vector<std::string> result;
  // Splitting traces as follows: "a, b" gives {"a","b"}, "a,,b" gives {"a","","b"}, and an empty
  // text gives an empty list because the loop never runs.
  if (const std::string* s = v.AsString()) {
    std::string_view rest = *s;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      result.emplace_back(TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      if (rest.empty()) result.emplace_back();  // "a," has an empty last element
    }
  } else if (const Value::List* list = v.AsList()) {
    // Each element is decoded in place with the string overload under a path like "hosts[2]", so
    // nested lists or tables inside the list fail.
    result.resize(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      OV_RETURN_IF_ERROR(
          DecodeValue((*list)[i], result[i], std::string(path) + "[" + std::to_string(i) + "]"));
    }
  } else if (v.AsTable() == nullptr && !v.IsAbsent()) {
    result.emplace_back();
    OV_RETURN_IF_ERROR(DecodeValue(v, result.back(), std::string(path) + "[0]"));
  } else {
    return Unconvertible(v, path, "[]string");
  }
  out = std::move(result);
  return Ok();
}

Status DecodeValue(const Value& v, std::map<std::string, std::string>& out,
                   std::string_view path) {
  // Every entry is decoded with the string overload, and errors name the entry as "<path>.<key>".
  const Value::Table* table = v.AsTable();
  if (table == nullptr) return Unconvertible(v, path, "map[string]string");
  std::map<std::string, std::string> result;
  for (const auto& [key, value] : *table) {
    OV_RETURN_IF_ERROR(DecodeValue(value, result[key], JoinPath(path, key)));
  }
  out = std::move(result);
  return Ok();
}

// The value is copied unchanged and the path is unused.
Status DecodeValue(const Value& v, Value& out, std::string_view) {
  out = v;
  return Ok();
}

Value EncodeValue(const std::string& v) { return Value(v); }
Value EncodeValue(bool v) { return Value(v); }
Value EncodeValue(int64_t v) { return Value(v); }
Value EncodeValue(int v) { return Value(v); }
Value EncodeValue(double v) { return Value(v); }
Value EncodeValue(std::chrono::nanoseconds v) { return Value(FormatDuration(v)); }
Value EncodeValue(const std::vector<std::string>& v) { return Value(v); }
// Each text becomes a text Value under the same key.
Value EncodeValue(const std::map<std::string, std::string>& v) {
  Value::Table table;
  for (const auto& [k, s] : v) table.emplace(k, Value(s));
  return Value(std::move(table));
}
Value EncodeValue(const Value& v) { return v; }

}  // namespace ov::sysconfig
