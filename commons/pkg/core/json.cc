/*
 * Writes nlohmann-json values as JSON text with a recursive walk in the Writer template, which is
 * built for both ordered_json and json. The AppendMarshal overloads are the entry point; Marshal
 * and MarshalIndent call them with default or indented options. Every string, object keys
 * included, goes through AppendString. AppendString copies runs of bytes that need no escape in
 * one append and escapes the rest. SortKeys rebuilds ordered_json objects so their members are
 * written in key order, as a json value's std::map already is.
 */
#include "commons/pkg/core/json.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/core/utf8.h"

namespace ov::json {
namespace {

// Indexed by a 4-bit value: kHex[b >> 4] and kHex[b & 0xF] give the two lower-case hex digits of a
// byte, e.g. 0x1f gives '1' and 'f'.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escape (when HTML escaping is on, also not <, >, &).
struct SafeSets {
  // Indexed by an ASCII byte. The constructor's value-initialization leaves entries below 0x20
  // false, so every control byte takes the escape path.
  bool safe[128];
  bool html_safe[128];
  constexpr SafeSets() : safe(), html_safe() {
    for (int c = 0x20; c < 128; ++c) {
      safe[c] = c != '"' && c != '\\';
      html_safe[c] = safe[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeSets kSets;

// Holds references to the output string and the options, so a Writer must not outlive either.
// depth is the nesting level and is used only for indentation.
template <typename Json>
class Writer {
 public:
  Writer(std::string& out, const MarshalOptions& options) : out_(out), options_(options) {}

  void Value(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_.append("null");
        return;
      case nlohmann::detail::value_t::boolean:
        out_.append(v.template get_ref<const typename Json::boolean_t&>() ? "true" : "false");
        return;
      case nlohmann::detail::value_t::number_integer:
        out_.append(std::to_string(v.template get_ref<const typename Json::number_integer_t&>()));
        return;
      case nlohmann::detail::value_t::number_unsigned:
        out_.append(std::to_string(v.template get_ref<const typename Json::number_unsigned_t&>()));
        return;
      case nlohmann::detail::value_t::number_float: {
        double f = v.template get_ref<const typename Json::number_float_t&>();
        // NaN and infinities become null, since JSON has no literal for them; e.g. 1.0/0 writes
        // null.
        if (!std::isfinite(f)) {
          out_.append("null");
        } else {
          AppendFloatJSON(out_, f);
        }
        return;
      }
      case nlohmann::detail::value_t::string:
        AppendString(out_, v.template get_ref<const typename Json::string_t&>(),
                     options_.escape_html);
        return;
      case nlohmann::detail::value_t::binary:
        // Go writes []byte as standard base64 text.
        out_.push_back('"');
        out_.append(Base64Encode(std::string_view(
            reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size())));
        out_.push_back('"');
        return;
      // Indented trace with indent "  " and no prefix: [1,2] writes '[', "\n  1", ',', "\n  2",
      // then "\n]". The comma comes before the next element's newline.
      case nlohmann::detail::value_t::array: {
        const auto& arr = v.template get_ref<const typename Json::array_t&>();
        // An empty array returns before any NewLine, so it stays "[]" even when indented.
        if (arr.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : arr) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          Value(e, depth + 1);
        }
        NewLine(depth);
        out_.push_back(']');
        return;
      }
      case nlohmann::detail::value_t::object: {
        const auto& obj = v.template get_ref<const typename Json::object_t&>();
        if (obj.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        bool first = true;
        // Member order is that of object_t itself: insertion order for ordered_json, the std::map
        // key order for json.
        for (const auto& [key, value] : obj) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          AppendString(out_, key, options_.escape_html);
          out_.push_back(':');
          if (options_.indented) out_.push_back(' ');
          Value(value, depth + 1);
        }
        NewLine(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  // Called only before an element or a closing bracket, never before the top-level value, so the
  // prefix does not appear on the first line.
  void NewLine(int depth) {
    if (!options_.indented) return;
    out_.push_back('\n');
    out_.append(options_.prefix);
    for (int i = 0; i < depth; ++i) out_.append(options_.indent);
  }

  std::string& out_;
  const MarshalOptions& options_;
};

template <typename Json>
void AppendMarshalImpl(std::string& out, const Json& v, const MarshalOptions& options) {
  Writer<Json>(out, options).Value(v, 0);
}

}  // namespace

// start marks the first byte not yet copied. Runs of bytes needing no escape are copied lazily,
// when an escape is written or at the end, so plain text costs one append. The reserve counts no
// escapes, so it is a lower bound.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSets.html_safe : kSets.safe;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Other control bytes, and <, >, & when escaping HTML.
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    utf8::DecodedRune d = utf8::DecodeRuneSlow(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out.append(s, start, i - start);
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript (JSONP).
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out.append("\\u202");
      out.push_back(kHex[d.rune & 0xF]);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    // A valid multi-byte rune stays in the pending run and is copied unchanged.
    i += static_cast<size_t>(d.size);
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

void AppendMarshal(std::string& out, const nlohmann::ordered_json& v,
                   const MarshalOptions& options) {
  AppendMarshalImpl(out, v, options);
}

void AppendMarshal(std::string& out, const nlohmann::json& v, const MarshalOptions& options) {
  AppendMarshalImpl(out, v, options);
}

std::string Marshal(const nlohmann::ordered_json& v) {
  std::string out;
  AppendMarshal(out, v);
  return out;
}

std::string Marshal(const nlohmann::json& v) {
  std::string out;
  AppendMarshal(out, v);
  return out;
}

std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                          std::string_view indent) {
  std::string out;
  AppendMarshal(
      out, v,
      MarshalOptions{.escape_html = true, .indented = true, .prefix = prefix, .indent = indent});
  return out;
}

std::string MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                          std::string_view indent) {
  std::string out;
  AppendMarshal(
      out, v,
      MarshalOptions{.escape_html = true, .indented = true, .prefix = prefix, .indent = indent});
  return out;
}

// Arrays are walked only to reach the objects inside them; scalars are left as they are.
void SortKeys(nlohmann::ordered_json& v) {
  if (v.is_array()) {
    for (auto& e : v) SortKeys(e);
    return;
  }
  if (!v.is_object()) return;
  auto& obj = v.get_ref<nlohmann::ordered_json::object_t&>();
  // The members hold const keys, so they are moved out, sorted and put back.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  members.reserve(obj.size());
  for (auto& [key, value] : obj) {
    // Nested objects are sorted before their value is moved out of the member.
    SortKeys(value);
    members.emplace_back(key, std::move(value));
  }
  // std::string's < compares bytes, so "B" sorts before "a".
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The object is emptied, then refilled from members in sorted order.
  obj.clear();
  for (auto& [key, value] : members) obj.emplace(std::move(key), std::move(value));
}

}  // namespace ov::json
