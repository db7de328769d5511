/*
 * Writes a Node tree as block-style YAML text without recursion. Encode checks the indent width
 * and hands the node to an Emitter. The Emitter writes comments, then either a block collection
 * through WriteBlock or a single value through WriteInline. WriteBlock keeps an explicit stack of
 * open collections, and so does WriteFlow, which handles flow collections. Every scalar goes
 * through RenderScalar, which picks a style from the node's style bits, its tag and Analyze's
 * verdict on which styles the text allows, falling back to single and then double quotes. All
 * output collects in the emitter's out_ string, and Take moves it out only after Document
 * succeeds; any error stops writing and the partial text is dropped.
 */
#include "commons/pkg/yaml/encode.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "commons/pkg/yaml/chars.h"
#include "commons/pkg/yaml/resolve.h"

namespace ov::yaml {
namespace {

using internal::DecodeUtf8;
using internal::IsBlank;
using internal::IsPrintable;
using internal::TrimRight;

// Every writer failure carries the "yaml: " prefix and the invalid-argument kind.
std::unexpected<Error> EncodeError(std::string what) {
  return Unexpected("yaml: " + what, ErrorKind::kInvalidArgument);
}

// The YAML line breaks by code point: LF, CR, NEL, LS and PS.
bool IsBreak(uint32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
bool IsBlankOrBreak(uint32_t cp) { return cp == ' ' || cp == '\t' || IsBreak(cp); }

// Empty or flow-styled collections are not block collections; they go through RenderInline and
// WriteFlow, so an empty mapping is written as "{}".
bool IsBlockCollection(const Node& n) {
  return (n.kind == Kind::kMapping || n.kind == Kind::kSequence) && (n.style & kFlowStyle) == 0 &&
         !n.children.empty();
}

// Anchor and alias names are limited to ASCII letters, digits, '_' and '-'; an empty name is
// rejected.
bool ValidAnchor(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

bool ValidTag(std::string_view tag) {
  return std::all_of(tag.begin(), tag.end(), internal::IsTagChar);
}

// "!!str" and "!local" as they are; global tags, and tags that a flow collection would
// cut short, in the verbatim form "!<...>".
std::string TagText(std::string_view tag) {
  // For example "!!str" stays as it is, "x:y" (no leading '!') becomes "!<x:y>", and "!a,b"
  // becomes "!<!a,b>" because the comma would end it inside a flow collection.
  if (tag.starts_with('!') && tag.find_first_of(",[]{}") == std::string_view::npos) {
    return std::string(tag);
  }
  return "!<" + std::string(tag) + ">";
}

// A collection's tag is written when it was written in the file or is not the default.
bool NeedsCollectionTag(const Node& n) {
  // For example, a mapping tagged kMapTag without kTaggedStyle gets no written tag, while any
  // other tag, or any tag that was written in the file, is written.
  if (n.tag.empty()) return false;
  return (n.style & kTaggedStyle) != 0 || n.tag != (n.kind == Kind::kMapping ? kMapTag : kSeqTag);
}

// A comment for the end of a line: one line, starting with "#".
std::string LineComment(std::string_view c) {
  // Line breaks become spaces so the comment cannot spill onto the next line; "  note " gives "#
  // note", and "#x" stays "#x".
  std::string s(c);
  for (char& ch : s) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  std::string_view v = TrimRight(s);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  if (v.empty()) return {};
  return v.front() == '#' ? std::string(v) : "# " + std::string(v);
}

// Whether a sequence item that is a collection starts on the item's own line.
bool IsCompact(const Node& n) {
  // A collection item with an anchor, a written tag or a line comment needs those on the "-" line,
  // so its first entry cannot also stand there.
  return IsBlockCollection(n) && n.anchor.empty() && !NeedsCollectionTag(n) &&
         LineComment(n.line_comment).empty();
}

// What a scalar's text allows, as in libyaml's emitter analysis.
struct Analysis {
  // flow_plain and block_plain allow plain text in flow and block context, single allows single
  // quotes, and block allows a literal or folded block scalar.
  bool flow_plain = true;
  bool block_plain = true;
  bool single = true;
  bool block = true;
};

Analysis Analyze(std::string_view v) {
  Analysis a;
  // Empty text may not be a plain flow value or a block scalar; RenderScalar treats empty plain
  // text separately in any case.
  if (v.empty()) {
    a.flow_plain = false;
    a.block = false;
    return a;
  }
  bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false;
  bool trailing_break = false, break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // Text starting with "---" or "..." would read as a document marker.
  if (v.starts_with("---") || v.starts_with("...")) block_ind = flow_ind = true;
  // True at the end of the text or at a blank or break; a byte that fails to decode counts as not
  // blank.
  const auto blankz_at = [&](size_t i) {
    if (i >= v.size()) return true;
    uint32_t cp = 0;
    return DecodeUtf8(v, i, cp) > 0 && IsBlankOrBreak(cp);
  };
  uint32_t cp = 0;
  bool preceded_by_ws = true;
  bool followed_by_ws = blankz_at(DecodeUtf8(v, 0, cp));
  for (size_t i = 0; i < v.size();) {
    const size_t w = DecodeUtf8(v, i, cp);
    const auto one_of = [&](std::string_view set) {
      return cp < 0x80 && set.find(static_cast<char>(cp)) != std::string_view::npos;
    };
    // In first position these characters start a comment, a flow collection, an anchor, alias,
    // tag, quote, block scalar or directive, so the text cannot be plain anywhere.
    if (i == 0 && one_of("#,[]{}&*!|>'\"%@`")) flow_ind = block_ind = true;
    // A leading "?" or ":" only blocks plain block text when a blank follows: "?x" stays plain in
    // a block, "? x" does not.
    if (i == 0 && one_of("?:")) {
      flow_ind = true;
      if (followed_by_ws) block_ind = true;
    }
    // "- x" would read as a sequence entry, while "-1" can stay plain.
    if (i == 0 && cp == '-' && followed_by_ws) flow_ind = block_ind = true;
    if (i > 0 && one_of(",?[]{}")) flow_ind = true;
    // An inner ':' ends plain text in block context only before a blank: "a:b" is plain, "a: b" is
    // not.
    if (i > 0 && cp == ':') {
      flow_ind = true;
      if (followed_by_ws) block_ind = true;
    }
    // " #" would start a comment, while "a#b" stays plain.
    if (i > 0 && cp == '#' && preceded_by_ws) flow_ind = block_ind = true;
    // Non-printable characters and breaks other than LF can only be written as double-quoted
    // escapes.
    if (!IsPrintable(cp) || (IsBreak(cp) && cp != '\n')) special = true;
    const bool last = i + w == v.size();
    // The following branches record leading and trailing spaces and breaks, and any
    // space-before-break or break-before-space pair, because reading the text back would not keep
    // them in some styles.
    if (cp == ' ') {
      if (i == 0) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(cp)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = IsBlankOrBreak(cp);
    i += w;
    // The next character's width comes from decoding it, so followed_by_ws looks at the character
    // after the next one.
    if (i < v.size()) {
      uint32_t next = 0;
      followed_by_ws = blankz_at(i + DecodeUtf8(v, i, next));
    }
  }
  // Each flag removes the styles that would lose it. For "a " the trailing space rules out plain
  // and block styles, single quotes stay allowed, and RenderScalar writes 'a '.
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.flow_plain = a.block_plain = false;
  }
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single = false;
  if (space_break || special) a.flow_plain = a.block_plain = a.single = a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = a.single = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

// Writes `digits` uppercase hex digits, most significant first: AppendHex(out, 0x1F, 2) appends
// "1F".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    uint32_t cp = 0;
    const size_t w = DecodeUtf8(v, i, cp);
    if (IsPrintable(cp) && !IsBreak(cp) && cp != '"' && cp != '\\') {
      out.append(v.substr(i, w));
      i += w;
      continue;
    }
    // RenderScalar has already rejected text that is not UTF-8, so w is never 0 here and the loop
    // always advances.
    i += w;
    out.push_back('\\');
    switch (cp) {
      // clang-format off
      case 0x00: out.push_back('0'); break;
      case 0x07: out.push_back('a'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0B: out.push_back('v'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      case 0x1B: out.push_back('e'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x85: out.push_back('N'); break;
      case 0x2028: out.push_back('L'); break;
      case 0x2029: out.push_back('P'); break;
      // clang-format on
      default:
        if (cp <= 0xFF) {
          out.push_back('x');
          AppendHex(out, cp, 2);
        } else if (cp <= 0xFFFF) {
          out.push_back('u');
          AppendHex(out, cp, 4);
        } else {
          out.push_back('U');
          AppendHex(out, cp, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Each quote is doubled: it's becomes 'it''s'. RenderScalar uses this only when a.single holds, so
// the text has no line breaks.
std::string SingleQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Lines of a block scalar at `indent` spaces; empty lines carry no indentation.
std::string BlockBody(std::string_view v, int indent, bool folded) {
  // breaks means the scan is at the start of a line, and leading_spaces records whether the
  // current line began with a blank. In folded style, "a\nb" at indent 2 gives "  a\n\n  b\n", so
  // the single break is not read back as a space.
  std::string out;
  bool breaks = true;
  bool leading_spaces = true;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\n') {
      if (folded && !breaks && !leading_spaces) {
        // One line break would fold into a space when read back: write two.
        size_t k = i;
        while (k < v.size() && v[k] == '\n') ++k;
        if (k < v.size() && !IsBlank(v[k])) out.push_back('\n');
      }
      out.push_back('\n');
      breaks = true;
      continue;
    }
    if (breaks) {
      out.append(static_cast<size_t>(indent), ' ');
      leading_spaces = IsBlank(c);
    }
    out.push_back(c);
    breaks = false;
  }
  // The body always ends with a line break, so the header's chomping indicator alone decides how
  // the final breaks read back.
  if (!breaks) out.push_back('\n');
  return out;
}

// The contexts are a block value, a block mapping key, a flow item or value, and a flow mapping
// key.
enum class Ctx { kBlock, kKey, kFlow, kFlowKey };

class Emitter {
 public:
  explicit Emitter(int width) : w_(width) {}
  Status Document(const Node& n);
  std::string Take() { return std::move(out_); }

 private:
  struct Rendered {
    std::string head;  // what stands on the node's line
    std::string body;  // the lines of a block scalar
  };

  // Rounds up to the next multiple of w_ above i: with w_ = 4, i = 0 and i = 2 give 4, i = 4 gives
  // 8, and a negative i (the top) gives 0.
  int ChildIndent(int i) const { return i < 0 ? 0 : w_ * ((i + w_) / w_); }
  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }
  void WriteComments(std::string_view block, int indent);
  Result<std::string> CollectionProps(const Node& n) const;
  Result<Rendered> RenderScalar(const Node& n, Ctx ctx, int parent_indent) const;
  Result<std::string> RenderInline(const Node& n, Ctx ctx) const;
  Status WriteKey(const Node& k);
  Status WriteInline(const Node& v, int parent_indent, std::string_view comment, bool space);
  Status WriteFlow(const Node& n, std::string& dst) const;
  Status WriteBlock(const Node& n, int indent, bool inline_first);
  void HoistHeads(const Node& item, int indent);
  Status Top(const Node& n);

  // Spaces per nesting level; Encode only accepts 2 to 9.
  int w_;
  std::string out_;
};

// Each non-blank line is trimmed, has the CR of a CR LF removed, is written at `indent`, and gets
// "# " when it lacks a leading '#'.
void Emitter::WriteComments(std::string_view block, int indent) {
  while (!block.empty()) {
    const size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimRight(line);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    Indent(indent);
    if (line.front() != '#') out_ += "# ";
    out_ += line;
    out_ += '\n';
  }
}

// Builds "&anchor", then the written tag, separated by a space; the result is empty when neither
// is needed.
Result<std::string> Emitter::CollectionProps(const Node& n) const {
  std::string props;
  if (!n.anchor.empty()) {
    if (!ValidAnchor(n.anchor)) return EncodeError("invalid anchor name '" + n.anchor + "'");
    props = "&" + n.anchor;
  }
  if (NeedsCollectionTag(n)) {
    if (!ValidTag(n.tag)) return EncodeError("invalid tag '" + n.tag + "'");
    if (!props.empty()) props += ' ';
    props += TagText(n.tag);
  }
  return props;
}

// The text must be valid UTF-8 before any style is chosen, because Analyze and DoubleQuoted decode
// it again.
Result<Emitter::Rendered> Emitter::RenderScalar(const Node& n, Ctx ctx, int parent_indent) const {
  const std::string& v = n.value;
  for (size_t i = 0; i < v.size();) {
    uint32_t cp = 0;
    const size_t w = DecodeUtf8(v, i, cp);
    if (w == 0) return EncodeError("cannot write a scalar that is not valid UTF-8");
    i += w;
  }
  constexpr Style kQuoting = kSingleQuotedStyle | kDoubleQuotedStyle | kLiteralStyle | kFoldedStyle;
  Style style = n.style;
  std::string tag;  // written explicitly
  bool force_quote = false;
  // A quoted "!!str" already reads back as text, so it keeps its style. Otherwise the text's plain
  // reading decides: when it resolves to the node's tag the quotes are dropped, when a "!!str"
  // would read as another tag the text is quoted, and any other mismatch writes the tag
  // explicitly.
  if (!n.tag.empty()) {
    if (style & kTaggedStyle) {
      tag = n.tag;
    } else if (!(n.tag == kStrTag && (style & kQuoting))) {
      const std::string_view resolved = ResolvePlainTag(v);
      if (resolved == n.tag) {
        // Quoted text always reads back as !!str; plain keeps the tag.
        style &= ~kQuoting;
      } else if (n.tag == kStrTag) {
        force_quote = true;
      } else {
        tag = n.tag;
      }
    }
  }
  // Explicit style bits win in this order; then text with a line break becomes literal, forced
  // quoting becomes double, and anything else is tried as plain.
  enum { kPlain, kSingle, kDouble, kLiteral, kFolded } s = kPlain;
  if (style & kDoubleQuotedStyle) {
    s = kDouble;
  } else if (style & kSingleQuotedStyle) {
    s = kSingle;
  } else if (style & kLiteralStyle) {
    s = kLiteral;
  } else if (style & kFoldedStyle) {
    s = kFolded;
  } else if (v.find('\n') != std::string::npos) {
    s = kLiteral;
  } else if (force_quote) {
    s = kDouble;
  }
  const Analysis a = Analyze(v);
  const bool flow = ctx == Ctx::kFlow || ctx == Ctx::kFlowKey;
  std::string text;
  if (s == kPlain) {
    // Empty plain text outside a block value: a flow value with no written tag and an empty or
    // null tag is written as null, and everything else is quoted.
    if (v.empty() && ctx != Ctx::kBlock) {
      // An empty plain scalar cannot stand in a flow collection or as a key; a null
      // value in a flow collection is written as null so that it stays one.
      if (ctx == Ctx::kFlow && tag.empty() && (n.tag.empty() || n.tag == kNullTag)) {
        text = "null";
      } else {
        s = kSingle;
      }
    } else if (flow ? !a.flow_plain : !a.block_plain) {
      s = kSingle;
    } else {
      text = v;
    }
  }
  // Block scalars are only written as block values and only when the analysis allows them;
  // otherwise the text is double-quoted.
  if ((s == kLiteral || s == kFolded) && (!a.block || ctx != Ctx::kBlock)) s = kDouble;
  if (s == kSingle && !a.single) s = kDouble;

  Rendered r;
  if (!n.anchor.empty()) {
    if (!ValidAnchor(n.anchor)) return EncodeError("invalid anchor name '" + n.anchor + "'");
    r.head = "&" + n.anchor;
  }
  if (!tag.empty()) {
    if (!ValidTag(tag)) return EncodeError("invalid tag '" + tag + "'");
    if (!r.head.empty()) r.head += ' ';
    r.head += TagText(tag);
  }
  switch (s) {
    case kPlain:
      break;
    case kSingle:
      text = SingleQuoted(v);
      break;
    case kDouble:
      text = DoubleQuoted(v);
      break;
    case kLiteral:
    case kFolded: {
      // The content sits one level below the parent, or one level in at the top. Text that starts
      // with a space or break hides its indentation, so an indicator is added: parent 0 with w_ =
      // 4 gives "|4".
      const int content = parent_indent < 0 ? w_ : ChildIndent(parent_indent);
      text = s == kLiteral ? "|" : ">";
      if (v.front() == ' ' || v.front() == '\n') {
        text += std::to_string(parent_indent < 0 ? content : content - parent_indent);
      }
      // The text is not empty here, since empty text fails a.block and has become double-quoted.
      // No final break gives '-'; two or more final breaks, or text that is only "\n", gives '+';
      // exactly one uses the default.
      if (v.back() != '\n') {
        text += '-';
      } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
        text += '+';
      }
      r.body = BlockBody(v, content, s == kFolded);
      break;
    }
  }
  if (!text.empty()) {
    if (!r.head.empty()) r.head += ' ';
    r.head += text;
  }
  return r;
}

// A scalar, an alias or a flow collection on one line.
Result<std::string> Emitter::RenderInline(const Node& n, Ctx ctx) const {
  switch (n.kind) {
    case Kind::kScalar: {
      OV_ASSIGN_OR_RETURN(Rendered r, RenderScalar(n, ctx, -1));
      return r.head;
    }
    case Kind::kAlias:
      if (!ValidAnchor(n.value)) return EncodeError("invalid alias name '" + n.value + "'");
      return "*" + n.value;
    case Kind::kMapping:
    case Kind::kSequence: {
      if (ctx == Ctx::kKey || ctx == Ctx::kFlowKey) {
        return EncodeError("mapping keys must be scalars or aliases");
      }
      std::string out;
      OV_RETURN_IF_ERROR(WriteFlow(n, out));
      return out;
    }
    case Kind::kDocument:
      return EncodeError("a document node cannot stand inside another node");
  }
  return EncodeError("cannot write a node of kind " + KindName(n.kind));
}

// Each stack frame holds a collection and the index of its next child. A mapping's key is rendered
// inline, then its value is either opened as a new frame or rendered inline.
Status Emitter::WriteFlow(const Node& root, std::string& dst) const {
  struct Open {
    const Node* node;
    size_t next;
  };
  std::vector<Open> stack;
  const auto open = [&](const Node& n) -> Status {
    if (n.kind == Kind::kMapping && n.children.size() % 2 != 0) {
      return EncodeError("a mapping node has an odd number of children");
    }
    OV_ASSIGN_OR_RETURN(std::string props, CollectionProps(n));
    if (!props.empty()) dst += props + ' ';
    dst += n.kind == Kind::kMapping ? '{' : '[';
    stack.push_back({&n, 0});
    return Ok();
  };
  OV_RETURN_IF_ERROR(open(root));
  while (!stack.empty()) {
    // f.next is advanced before open can push a frame and move the stack's storage; f is not used
    // after that.
    Open& f = stack.back();
    const Node& n = *f.node;
    const bool map = n.kind == Kind::kMapping;
    if (f.next >= n.children.size()) {
      dst += map ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) dst += ", ";
    const Node* item = &n.children[f.next];
    if (map) {
      OV_ASSIGN_OR_RETURN(std::string key, RenderInline(*item, Ctx::kFlowKey));
      dst += key;
      // An alias key needs a space before ':' for the same reason as in WriteKey.
      dst += item->kind == Kind::kAlias ? " : " : ": ";
      item = &n.children[f.next + 1];
      f.next += 2;
    } else {
      f.next += 1;
    }
    if (item->kind == Kind::kMapping || item->kind == Kind::kSequence) {
      OV_RETURN_IF_ERROR(open(*item));
    } else {
      OV_ASSIGN_OR_RETURN(std::string text, RenderInline(*item, Ctx::kFlow));
      dst += text;
    }
  }
  return Ok();
}

// Only scalars and aliases can stand as block mapping keys.
Status Emitter::WriteKey(const Node& k) {
  if (k.kind != Kind::kScalar && k.kind != Kind::kAlias) {
    return EncodeError("mapping keys must be scalars or aliases");
  }
  OV_ASSIGN_OR_RETURN(std::string text, RenderInline(k, Ctx::kKey));
  out_ += text;
  // "*a:" would read as an alias named "a:" in YAML 1.2.
  if (k.kind == Kind::kAlias) out_ += ' ';
  return Ok();
}

// The value after "key:" or "-" (or at the top), up to and including its line end.
Status Emitter::WriteInline(const Node& v, int parent_indent, std::string_view comment,
                            bool space) {
  std::string head;
  std::string body;
  if (v.kind == Kind::kScalar) {
    OV_ASSIGN_OR_RETURN(Rendered r, RenderScalar(v, Ctx::kBlock, parent_indent));
    head = std::move(r.head);
    body = std::move(r.body);
  } else {
    OV_ASSIGN_OR_RETURN(head, RenderInline(v, Ctx::kBlock));
  }
  if (!head.empty()) {
    if (space) out_ += ' ';
    out_ += head;
  }
  // The comment is separated by a space only when something stands before it on the line.
  const std::string lc = LineComment(comment);
  if (!lc.empty()) {
    if (space || !head.empty()) out_ += ' ';
    out_ += lc;
  }
  out_ += '\n';
  out_ += body;
  return Ok();
}

// Head comments of the first entries of a compact item go above the item's "-" line.
void Emitter::HoistHeads(const Node& item, int indent) {
  const Node* n = &item;
  while (IsCompact(*n)) {
    if (n->kind == Kind::kMapping) {
      WriteComments(n->children[0].head_comment, indent);
      if (n->children.size() > 1) WriteComments(n->children[1].head_comment, indent);
      return;
    }
    n = &n->children[0];
    WriteComments(n->head_comment, indent);
  }
}

// A block mapping or sequence with its entries at `indent`; with `inline_first` the first
// entry continues the current line (after "- ").
Status Emitter::WriteBlock(const Node& root, int indent, bool inline_first) {
  // foot_a and foot_b are written at this frame's indent when the frame is on top again, which is
  // after the nested block below them has finished.
  struct Open {
    const Node* node;
    int indent;
    size_t next;
    bool inline_first;
    const Node* foot_a;  // foot comments to write once the nested block is done
    const Node* foot_b;
  };
  std::vector<Open> stack{{&root, indent, 0, inline_first, nullptr, nullptr}};
  while (!stack.empty()) {
    Open& w = stack.back();
    if (w.foot_a) WriteComments(w.foot_a->foot_comment, w.indent);
    if (w.foot_b) WriteComments(w.foot_b->foot_comment, w.indent);
    w.foot_a = w.foot_b = nullptr;
    const Node& n = *w.node;
    if (w.next >= n.children.size()) {
      stack.pop_back();
      continue;
    }
    // The first entry of a compact item continues the "- " line, so it gets no head comments and
    // no indentation.
    const bool first_inline = w.inline_first && w.next == 0;
    const int ind = w.indent;
    if (n.kind == Kind::kMapping) {
      if (n.children.size() % 2 != 0) {
        return EncodeError("a mapping node has an odd number of children");
      }
      const Node& k = n.children[w.next];
      const Node& v = n.children[w.next + 1];
      w.next += 2;
      if (!first_inline) {
        WriteComments(k.head_comment, ind);
        WriteComments(v.head_comment, ind);
        Indent(ind);
      }
      OV_RETURN_IF_ERROR(WriteKey(k));
      out_ += ':';
      if (!IsBlockCollection(v)) {
        OV_RETURN_IF_ERROR(
            WriteInline(v, ind, v.line_comment.empty() ? k.line_comment : v.line_comment, true));
        WriteComments(k.foot_comment, ind);
        WriteComments(v.foot_comment, ind);
        continue;
      }
      OV_ASSIGN_OR_RETURN(std::string props, CollectionProps(v));
      if (!props.empty()) out_ += ' ' + props;
      const std::string lc = LineComment(k.line_comment.empty() ? v.line_comment : k.line_comment);
      if (!lc.empty()) out_ += ' ' + lc;
      out_ += '\n';
      // The foot pointers are set before the push, because push_back can move the stack's storage
      // and invalidate w.
      w.foot_a = &k;
      w.foot_b = &v;
      // A collection under a key is indented one level, so with w_ = 4 and ind = 0 its entries
      // start at column 4.
      stack.push_back({&v, ChildIndent(ind), 0, false, nullptr, nullptr});
      continue;
    }
    const Node& it = n.children[w.next];
    w.next += 1;
    if (!first_inline) {
      WriteComments(it.head_comment, ind);
      HoistHeads(it, ind);
      Indent(ind);
    }
    out_ += '-';
    if (!IsBlockCollection(it)) {
      OV_RETURN_IF_ERROR(WriteInline(it, ind, it.line_comment, true));
      WriteComments(it.foot_comment, ind);
      continue;
    }
    const bool compact = IsCompact(it);
    if (compact) {
      out_ += ' ';
    } else {
      OV_ASSIGN_OR_RETURN(std::string props, CollectionProps(it));
      if (!props.empty()) out_ += ' ' + props;
      const std::string lc = LineComment(it.line_comment);
      if (!lc.empty()) out_ += ' ' + lc;
      out_ += '\n';
    }
    w.foot_a = &it;
    // Items start at ind + 2, so a compact item's later entries line up with its first one after
    // "- ", as in "- name: a\n  port: 1".
    stack.push_back({&it, ind + 2, 0, compact, nullptr, nullptr});
  }
  return Ok();
}

// A top block collection gets a line of its own only for properties or a comment; any other node
// is written inline with parent indent -1 and no leading blank.
Status Emitter::Top(const Node& n) {
  if (n.kind == Kind::kDocument) {
    return EncodeError("a document node cannot stand inside another node");
  }
  WriteComments(n.head_comment, 0);
  if (IsBlockCollection(n)) {
    OV_ASSIGN_OR_RETURN(std::string props, CollectionProps(n));
    const std::string lc = LineComment(n.line_comment);
    if (!props.empty() || !lc.empty()) {
      out_ += props;
      if (!props.empty() && !lc.empty()) out_ += ' ';
      out_ += lc;
      out_ += '\n';
    }
    OV_RETURN_IF_ERROR(WriteBlock(n, 0, false));
  } else {
    OV_RETURN_IF_ERROR(WriteInline(n, -1, n.line_comment, false));
  }
  WriteComments(n.foot_comment, 0);
  return Ok();
}

// A Document holds zero or one node; with none, only its own comments are written.
Status Emitter::Document(const Node& n) {
  if (n.kind != Kind::kDocument) return Top(n);
  if (n.children.size() > 1) return EncodeError("a document node holds more than one node");
  WriteComments(n.head_comment, 0);
  if (!n.children.empty()) OV_RETURN_IF_ERROR(Top(n.children[0]));
  WriteComments(n.foot_comment, 0);
  return Ok();
}

}  // namespace

// The indent is checked first, because ChildIndent and the block scalar indicators depend on it.
Result<std::string> Encode(const Node& node, int indent) {
  if (indent < 2 || indent > 9) {
    return EncodeError("indentation must be 2 to 9 spaces, not " + std::to_string(indent));
  }
  Emitter e(indent);
  OV_RETURN_IF_ERROR(e.Document(node));
  return e.Take();
}

// A CR is removed only before an LF; lines that are empty after that are skipped, and spaces,
// tabs, CR, VT and FF are stripped from each line's end.
std::string NormalizeForComparison(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\v' || line.back() == '\f')) {
      line.remove_suffix(1);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Only `written` is normalised, so on_disk must already be in normalised form for the two to
// compare equal.
bool NormalizedEqual(std::string_view written, std::string_view on_disk) {
  return NormalizeForComparison(written) == on_disk;
}

}  // namespace ov::yaml
