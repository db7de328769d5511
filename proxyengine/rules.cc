/*
 * Compiles rule text into a tree of immutable matcher objects by recursive descent. ParseRule
 * checks the syntax name and that the rule is not blank. Parser then reads the text left to right
 * with one cursor: ParseOr calls ParseAnd, which calls ParseUnary, which handles "!" and
 * parentheses or hands off to ParseMatcher. Build turns a matcher name and its string arguments
 * into a rule object. The tree owns copies of all the strings, so it does not depend on the parsed
 * text.
 */
#include "proxyengine/rules.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "commons/pkg/core/regex.h"

namespace ov::proxyengine {
namespace {

// ---- matchers

class AndRule final : public Rule {
 public:
  AndRule(std::unique_ptr<const Rule> a, std::unique_ptr<const Rule> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  // Short-circuits: b_ is matched only when a_ matches.
  bool Match(const Request& r) const override { return a_->Match(r) && b_->Match(r); }

 private:
  std::unique_ptr<const Rule> a_, b_;
};

class OrRule final : public Rule {
 public:
  OrRule(std::unique_ptr<const Rule> a, std::unique_ptr<const Rule> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  // Short-circuits: b_ is matched only when a_ does not match.
  bool Match(const Request& r) const override { return a_->Match(r) || b_->Match(r); }

 private:
  std::unique_ptr<const Rule> a_, b_;
};

class NotRule final : public Rule {
 public:
  explicit NotRule(std::unique_ptr<const Rule> a) : a_(std::move(a)) {}
  bool Match(const Request& r) const override { return !a_->Match(r); }

 private:
  std::unique_ptr<const Rule> a_;
};

// Matches when any listed path fits. With prefix, the test is a plain byte prefix, so
// PathPrefix(`/api`) also matches "/apix"; case matters in both modes.
class PathRule final : public Rule {
 public:
  PathRule(std::vector<std::string> paths, bool prefix) : paths_(std::move(paths)), prefix_(prefix) {}
  bool Match(const Request& r) const override {
    for (const auto& p : paths_) {
      if (prefix_ ? std::string_view(r.path).starts_with(p) : r.path == p) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> paths_;
  bool prefix_;
};

class RegexpRule final : public Rule {
 public:
  // kHeader searches the values of the header named header_; kPath and kHost leave header_ empty.
  enum class Target { kPath, kHost, kHeader };
  RegexpRule(Target target, std::string header, std::unique_ptr<re2::RE2> re)
      : target_(target), header_(std::move(header)), re_(std::move(re)) {}
  bool Match(const Request& r) const override {
    switch (target_) {
      // PartialMatch searches anywhere in the text: the pattern `api` matches "/v1/api/x" unless
      // it is anchored.
      case Target::kPath: return RE2::PartialMatch(r.path, *re_);
      case Target::kHost: return RE2::PartialMatch(HostOnly(r.host), *re_);
      // Header names compare case-insensitively, and one matching value is enough; a request
      // without the header never matches.
      case Target::kHeader:
        for (const auto& f : r.headers) {
          if (EqualFold(f.name, header_) && RE2::PartialMatch(f.value, *re_)) return true;
        }
        return false;
    }
    return false;
  }
  // Drops a port: "example.com:8080" gives "example.com", and "[::1]:443" gives "[::1]" with its
  // brackets kept; an opening bracket with no closing one returns the host unchanged.
  static std::string_view HostOnly(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
      auto end = host.find(']');
      return end == std::string_view::npos ? host : host.substr(0, end + 1);
    }
    auto colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
  }

 private:
  Target target_;
  std::string header_;
  std::unique_ptr<re2::RE2> re_;
};

// The header name compares case-insensitively, but the value must equal value_ byte for byte.
class HeaderRule final : public Rule {
 public:
  HeaderRule(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  bool Match(const Request& r) const override {
    for (const auto& f : r.headers) {
      if (EqualFold(f.name, name_) && f.value == value_) return true;
    }
    return false;
  }

 private:
  std::string name_, value_;
};

// Compares the request host without its port to each listed host, ignoring case, so
// Host(`Example.com`) matches "example.com:80".
class HostRule final : public Rule {
 public:
  explicit HostRule(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  bool Match(const Request& r) const override {
    auto host = RegexpRule::HostOnly(r.host);
    for (const auto& h : hosts_) {
      if (EqualFold(host, h)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> hosts_;
};

// Methods compare exactly, so Method(`get`) does not match a GET request.
class MethodRule final : public Rule {
 public:
  explicit MethodRule(std::vector<std::string> methods) : methods_(std::move(methods)) {}
  bool Match(const Request& r) const override {
    for (const auto& m : methods_) {
      if (r.method == m) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> methods_;
};

// ---- parser

class Parser {
 public:
  // text_ is a view: the rule text must outlive the parser, though not the rules it builds.
  Parser(std::string_view text, bool v2) : text_(text), v2_(v2) {}

  // Besides grammar errors, rejects text left after a complete expression: in "Path(`/a`)
  // Host(`b`)" ParseOr stops after the first matcher, and parsing fails at the "H".
  Result<std::unique_ptr<const Rule>> Parse() {
    auto r = ParseOr();
    if (!r) return r;
    SkipSpace();
    if (pos_ != text_.size()) return Fail("unexpected \"" + std::string(1, text_[pos_]) + "\"");
    return r;
  }

 private:
  // Returns a std::unexpected so one helper can fail any Result type; the message carries the
  // whole rule and the cursor position at the moment of failure.
  std::unexpected<Error> Fail(const std::string& what) const {
    return Unexpected(Error("error while parsing rule " + std::string(text_) + ": " + what +
                                " at position " + std::to_string(pos_),
                            ErrorKind::kValidation));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Skips leading whitespace first, so any token may be preceded by spaces; on a mismatch the
  // cursor stays past the skipped whitespace.
  bool Eat(std::string_view tok) {
    SkipSpace();
    if (text_.substr(pos_).starts_with(tok)) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }

  // Loops rather than recursing, so "a || b || c" builds Or(Or(a, b), c); "||" binds loosest
  // because each operand is a whole ParseAnd.
  Result<std::unique_ptr<const Rule>> ParseOr() {
    auto left = ParseAnd();
    if (!left) return left;
    while (Eat("||")) {
      auto right = ParseAnd();
      if (!right) return right;
      *left = std::make_unique<OrRule>(std::move(*left), std::move(*right));
    }
    return left;
  }

  Result<std::unique_ptr<const Rule>> ParseAnd() {
    auto left = ParseUnary();
    if (!left) return left;
    while (Eat("&&")) {
      auto right = ParseUnary();
      if (!right) return right;
      *left = std::make_unique<AndRule>(std::move(*left), std::move(*right));
    }
    return left;
  }

  // "!" recurses, so "!!a" is allowed; parentheses restart at ParseOr, which resets precedence
  // inside them.
  Result<std::unique_ptr<const Rule>> ParseUnary() {
    if (Eat("!")) {
      auto inner = ParseUnary();
      if (!inner) return inner;
      return std::unique_ptr<const Rule>(std::make_unique<NotRule>(std::move(*inner)));
    }
    if (Eat("(")) {
      auto inner = ParseOr();
      if (!inner) return inner;
      if (!Eat(")")) return Fail("missing \")\"");
      return inner;
    }
    return ParseMatcher();
  }

  // Quotes are backticks or double quotes, with no escapes: a string ends at the next quote of the
  // same kind, so `say "hi"` is one argument. An empty string is accepted.
  Result<std::string> ParseString() {
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("missing argument");
    char q = text_[pos_];
    if (q != '`' && q != '"') return Fail("expected a quoted string");
    auto end = text_.find(q, pos_ + 1);
    if (end == std::string_view::npos) return Fail("unterminated string");
    std::string s(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return s;
  }

  // A name is a run of letters. All arguments are read before the name is checked, so a syntax
  // error inside them is reported even for an unknown matcher.
  Result<std::unique_ptr<const Rule>> ParseMatcher() {
    SkipSpace();
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    std::string name(text_.substr(start, pos_ - start));
    if (name.empty()) return Fail("expected a matcher");
    if (!Eat("(")) return Fail("expected \"(\" after " + name);
    std::vector<std::string> args;
    // Path() yields no arguments and is left to Build's count check.
    if (!Eat(")")) {
      while (true) {
        auto s = ParseString();
        // Re-wraps the error because ParseString's result holds a string, not a rule.
        if (!s) return Unexpected(s.error());
        args.push_back(std::move(*s));
        if (Eat(")")) break;
        if (!Eat(",")) return Fail("expected \",\" or \")\"");
      }
    }
    return Build(name, std::move(args));
  }

  Result<std::unique_ptr<const Rule>> Build(const std::string& name, std::vector<std::string> args) {
    auto count_error = [&](std::string_view want) {
      return Unexpected(Error("error while parsing rule " + std::string(text_) + ": " + name +
                                  " takes " + std::string(want) + ", got " +
                                  std::to_string(args.size()),
                              ErrorKind::kValidation));
    };
    // v2 accepts one or more arguments for Path, PathPrefix, Host and Method; the other syntaxes
    // need exactly one.
    auto one_or_many = [&]() -> bool { return v2_ ? !args.empty() : args.size() == 1; };
    // A regex that fails to compile keeps the library's message, placed after the rule text.
    auto regexp = [&](const std::string& pattern) -> Result<std::unique_ptr<re2::RE2>> {
      auto re = CompileUserPattern(pattern);
      if (!re) {
        return Unexpected(Error("error while parsing rule " + std::string(text_) + ": " +
                                    re.error().message(),
                                ErrorKind::kValidation));
      }
      return std::move(*re);
    };
    if (name == "Path" || name == "PathPrefix") {
      if (!one_or_many()) return count_error(v2_ ? "at least one argument" : "one argument");
      for (const auto& p : args) {
        // Every path argument must begin with '/', so Path(`a`) fails even though it parses.
        if (!p.starts_with('/')) {
          return Unexpected(Error("error while parsing rule " + std::string(text_) + ": path \"" +
                                      p + "\" does not start with a '/'",
                                  ErrorKind::kValidation));
        }
      }
      return std::unique_ptr<const Rule>(
          std::make_unique<PathRule>(std::move(args), name == "PathPrefix"));
    }
    if (name == "PathRegexp") {
      if (args.size() != 1) return count_error("one argument");
      auto re = regexp(args[0]);
      if (!re) return Unexpected(re.error());
      return std::unique_ptr<const Rule>(
          std::make_unique<RegexpRule>(RegexpRule::Target::kPath, "", std::move(*re)));
    }
    // Both spellings take exactly two arguments under every syntax.
    if (name == "Header" || name == "Headers") {
      if (args.size() != 2) return count_error("two arguments");
      return std::unique_ptr<const Rule>(
          std::make_unique<HeaderRule>(std::move(args[0]), std::move(args[1])));
    }
    if (name == "HeaderRegexp" || name == "HeadersRegexp") {
      if (args.size() != 2) return count_error("two arguments");
      // args[1] is the pattern; args[0], the header name, stays plain text.
      auto re = regexp(args[1]);
      if (!re) return Unexpected(re.error());
      return std::unique_ptr<const Rule>(std::make_unique<RegexpRule>(
          RegexpRule::Target::kHeader, std::move(args[0]), std::move(*re)));
    }
    if (name == "Host") {
      if (!one_or_many()) return count_error(v2_ ? "at least one argument" : "one argument");
      return std::unique_ptr<const Rule>(std::make_unique<HostRule>(std::move(args)));
    }
    if (name == "HostRegexp") {
      if (args.size() != 1) return count_error("one argument");
      auto re = regexp(args[0]);
      if (!re) return Unexpected(re.error());
      return std::unique_ptr<const Rule>(
          std::make_unique<RegexpRule>(RegexpRule::Target::kHost, "", std::move(*re)));
    }
    if (name == "Method") {
      if (!one_or_many()) return count_error(v2_ ? "at least one argument" : "one argument");
      return std::unique_ptr<const Rule>(std::make_unique<MethodRule>(std::move(args)));
    }
    // Reached for any other name, including one that differs only in case, such as path.
    return Unexpected(Error("error while parsing rule " + std::string(text_) +
                                ": unsupported matcher " + name,
                            ErrorKind::kValidation));
  }

  std::string_view text_;
  bool v2_;
  std::size_t pos_ = 0;
};

}  // namespace

// The syntax name is checked before the rule, so an unknown syntax wins over a blank rule; only
// "v2" changes parsing, while "" and "v3" behave alike.
Result<std::unique_ptr<const Rule>> ParseRule(std::string_view rule, std::string_view syntax) {
  if (syntax != "" && syntax != "v2" && syntax != "v3") {
    return Unexpected(Error("unsupported rule syntax \"" + std::string(syntax) + "\"",
                            ErrorKind::kValidation));
  }
  // A rule of only spaces, tabs, CR or LF is reported as empty rather than failing in the parser
  // at position 0.
  if (rule.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Unexpected(Error("empty rule", ErrorKind::kValidation));
  }
  return Parser(rule, syntax == "v2").Parse();
}

}  // namespace ov::proxyengine
