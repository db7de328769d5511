// Helpers around RE2, the regular-expression engine for every pattern the system defines
// or accepts.
//
// Replacement templates are written in the system's notation, not RE2's "\1":
//   $1 ${1}      the text of group 1
//   $name ${name} the text of the named group; $name takes the longest run of letters,
//                digits and "_" (so "$1x" is the group named "1x", write "${1}x")
//   $$           a literal "$"
// A group that does not exist or did not take part in the match expands to nothing; a "$"
// that starts none of the forms above is kept literally.
//
// Matching over all matches follows the usual leftmost-first, non-overlapping scan: after
// an empty match the scan moves on by one UTF-8 character, and an empty match directly
// after a previous match is skipped.
//
// All functions are thread-safe (RE2 objects may be shared between threads). The header
// declares re2::RE2 without including it; callers that match include <re2/re2.h>.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/pkg/core/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace ov {

// A replacement template resolved against one pattern's groups, for reuse on many
// matches (parse once, expand per match).
class ReplacementTemplate {
 public:
  // Parses `tmpl` for the groups of `re`; never fails (see the notation above).
  ReplacementTemplate(const re2::RE2& re, std::string_view tmpl);

  // Appends the expansion for one match to `out`. `groups` holds the match's groups as
  // RE2 reports them (index 0 the whole match; a group that did not take part has
  // data() == nullptr); groups beyond its size count as not taking part.
  void Expand(std::span<const std::string_view> groups, std::string* out) const;

  // The number of groups (counting group 0) that Expand reads.
  int groups_needed() const { return groups_needed_; }

 private:
  // A literal text, or the indexes of the groups a reference may stand for (in order;
  // one for a number, all groups of that name for a name).
  std::vector<std::variant<std::string, std::vector<int>>> pieces_;
  int groups_needed_ = 1;
};

// Expands `tmpl` for one match of `re` and appends the result to `out`.
void Expand(const re2::RE2& re, std::string_view tmpl, std::span<const std::string_view> groups,
            std::string* out);

// `input` with every match of `re` replaced by the expansion of `tmpl`.
std::string ReplaceAll(const re2::RE2& re, std::string_view input, std::string_view tmpl);
std::string ReplaceAll(const re2::RE2& re, std::string_view input, const ReplacementTemplate& tmpl);
// `input` with every match of `re` replaced by `replacement` taken literally.
std::string ReplaceAllLiteral(const re2::RE2& re, std::string_view input,
                              std::string_view replacement);

// The successive matches of `re` in `input`, at most `limit` of them (all when limit < 0);
// each is the whole match followed by every group, a group that did not take part as a
// string_view with data() == nullptr. The views point into `input`.
std::vector<std::vector<std::string_view>> FindAllSubmatch(const re2::RE2& re,
                                                           std::string_view input, int limit = -1);

// Compiles a pattern that came from a user (quietly: nothing is logged). Errors
// (kValidation) read "error parsing regexp: <what>: `<fragment>`", for example
// "error parsing regexp: missing closing ): `a(b`".
Result<std::unique_ptr<re2::RE2>> CompileUserPattern(std::string_view pattern);

}  // namespace ov
