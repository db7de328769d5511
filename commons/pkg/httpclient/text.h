// Small text helpers shared by the client's files (internal).
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace ov::httpclient::internal {

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// "Connection refused" -> "connection refused", the way network errors read; an
// acronym ("SSL certificate problem") keeps its case.
inline std::string LowerFirst(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// The text of an errno value in that form.
inline std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

}  // namespace ov::httpclient::internal
