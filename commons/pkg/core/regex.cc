#include "commons/pkg/core/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace ov {
namespace {

// Width in bytes of the UTF-8 character at the start of `s`: 0 for an empty text, 1 for
// a byte that does not start a valid sequence (it then stands for U+FFFD on its own).
std::size_t Utf8Width(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c < 0xc2) {
    return 1;
  } else if (c < 0xe0) {
    n = 2;
  } else if (c < 0xf0) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c < 0xf5) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 1;
  for (std::size_t i = 2; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xbf) return 1;
  }
  return n;
}

bool IsAsciiNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the longest prefix of `s` made of letters, decimal digits (both in the
// Unicode sense) and "_".
std::size_t NameLength(std::string_view s) {
  static const RE2 kLetterOrDigit("[\\p{L}\\p{Nd}]");
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsAsciiNameChar(c)) break;
      ++i;
      continue;
    }
    std::size_t w = Utf8Width(s.substr(i));
    if (w < 2) break;  // invalid UTF-8 reads as U+FFFD, which is no letter
    if (!RE2::FullMatch(re2::StringPiece(s.data() + i, w), kLetterOrDigit)) break;
    i += w;
  }
  return i;
}

struct GroupRef {
  std::string_view name;
  int number;  // -1 when the name is not a group number
  std::string_view rest;
};

// Reads a group reference after "$": "name" or "{name}". Empty names, and braces that
// do not close right after the name, are no reference.
std::optional<GroupRef> ExtractGroupRef(std::string_view s) {
  bool brace = !s.empty() && s[0] == '{';
  if (brace) s.remove_prefix(1);
  std::size_t n = NameLength(s);
  if (n == 0) return std::nullopt;
  GroupRef ref{s.substr(0, n), 0, {}};
  if (brace) {
    if (n >= s.size() || s[n] != '}') return std::nullopt;
    ++n;
  }
  ref.rest = s.substr(n);
  for (char c : ref.name) {
    if (c < '0' || c > '9' || ref.number >= 100000000) {
      ref.number = -1;
      break;
    }
    ref.number = ref.number * 10 + (c - '0');
  }
  if (ref.name.size() > 1 && ref.name[0] == '0') ref.number = -1;  // no leading zeros
  return ref;
}

// Calls on_match(groups, start, end) for each successive match of `re` in `input`, at
// most `limit` times (no limit when negative). `groups` holds `nsub` entries.
template <typename F>
void ForEachMatch(const RE2& re, std::string_view input, int nsub, int limit, F&& on_match) {
  // RE2 cannot tell an empty match from a non-participating group in a text whose data
  // pointer is null.
  if (input.data() == nullptr) input = std::string_view("", 0);
  nsub = std::max(nsub, 1);
  std::vector<re2::StringPiece> pieces(nsub);
  std::vector<std::string_view> groups(nsub);
  const re2::StringPiece text(input.data(), input.size());
  std::size_t pos = 0;
  std::size_t prev_end = std::string_view::npos;
  int count = 0;
  while (pos <= input.size() && (limit < 0 || count < limit)) {
    if (!re.Match(text, pos, input.size(), RE2::UNANCHORED, pieces.data(), nsub)) break;
    std::size_t start = static_cast<std::size_t>(pieces[0].data() - input.data());
    std::size_t end = start + pieces[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never directly after the previous match, and the next search
      // starts one character further.
      if (start == prev_end) accept = false;
      std::size_t w = Utf8Width(input.substr(pos));
      pos += w > 0 ? w : 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (!accept) continue;
    for (int i = 0; i < nsub; ++i) {
      groups[i] = pieces[i].data() == nullptr ? std::string_view()
                                              : std::string_view(pieces[i].data(), pieces[i].size());
    }
    on_match(std::span<const std::string_view>(groups), start, end);
    ++count;
  }
}

// Go's texts for RE2's parse errors, so that users see the messages they know.
std::string_view ParseErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return {};
  }
}

}  // namespace

ReplacementTemplate::ReplacementTemplate(const RE2& re, std::string_view tmpl) {
  const int ngroups = re.NumberOfCapturingGroups();
  std::string literal;
  auto add_groups = [&](std::vector<int> indexes) {
    if (indexes.empty()) return;
    if (!literal.empty()) pieces_.emplace_back(std::exchange(literal, {}));
    groups_needed_ = std::max(groups_needed_, indexes.back() + 1);
    pieces_.emplace_back(std::move(indexes));
  };
  for (std::size_t dollar; (dollar = tmpl.find('$')) != std::string_view::npos;) {
    literal.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      literal.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    auto ref = ExtractGroupRef(tmpl);
    if (!ref) {  // not a reference: the "$" stays as it is
      literal.push_back('$');
      continue;
    }
    tmpl = ref->rest;
    if (ref->number >= 0) {
      if (ref->number <= ngroups) add_groups({ref->number});
    } else {
      // Several groups may share a name: the first of them that took part is used.
      std::vector<int> indexes;
      for (const auto& [index, name] : re.CapturingGroupNames()) {
        if (name == ref->name) indexes.push_back(index);
      }
      add_groups(std::move(indexes));
    }
  }
  literal.append(tmpl);
  if (!literal.empty()) pieces_.emplace_back(std::move(literal));
}

void ReplacementTemplate::Expand(std::span<const std::string_view> groups, std::string* out) const {
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out->append(*text);
    } else {
      for (int i : std::get<std::vector<int>>(piece)) {
        auto index = static_cast<std::size_t>(i);
        if (index < groups.size() && groups[index].data() != nullptr) {
          out->append(groups[index]);
          break;
        }
      }
    }
  }
}

void Expand(const RE2& re, std::string_view tmpl, std::span<const std::string_view> groups,
            std::string* out) {
  ReplacementTemplate(re, tmpl).Expand(groups, out);
}

std::string ReplaceAll(const RE2& re, std::string_view input, std::string_view tmpl) {
  return ReplaceAll(re, input, ReplacementTemplate(re, tmpl));
}

std::string ReplaceAll(const RE2& re, std::string_view input, const ReplacementTemplate& tmpl) {
  std::string out;
  std::size_t last = 0;
  ForEachMatch(re, input, tmpl.groups_needed(), -1,
               [&](std::span<const std::string_view> groups, std::size_t start, std::size_t end) {
                 out.append(input.substr(last, start - last));
                 tmpl.Expand(groups, &out);
                 last = end;
               });
  out.append(input.substr(last));
  return out;
}

std::string ReplaceAllLiteral(const RE2& re, std::string_view input, std::string_view replacement) {
  std::string out;
  std::size_t last = 0;
  ForEachMatch(re, input, 1, -1,
               [&](std::span<const std::string_view>, std::size_t start, std::size_t end) {
                 out.append(input.substr(last, start - last));
                 out.append(replacement);
                 last = end;
               });
  out.append(input.substr(last));
  return out;
}

std::vector<std::vector<std::string_view>> FindAllSubmatch(const RE2& re, std::string_view input,
                                                           int limit) {
  std::vector<std::vector<std::string_view>> matches;
  ForEachMatch(re, input, 1 + re.NumberOfCapturingGroups(), limit,
               [&](std::span<const std::string_view> groups, std::size_t, std::size_t) {
                 matches.emplace_back(groups.begin(), groups.end());
               });
  return matches;
}

Result<std::unique_ptr<RE2>> CompileUserPattern(std::string_view pattern) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (re->ok()) return re;
  std::string_view what = ParseErrorText(re->error_code());
  if (what.empty()) {
    return Unexpected("error parsing regexp: " + re->error(), ErrorKind::kValidation);
  }
  return Unexpected("error parsing regexp: " + std::string(what) + ": `" + re->error_arg() + "`",
                    ErrorKind::kValidation);
}

}  // namespace ov
