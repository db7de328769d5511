/*
 * Parses YAML text into one Document node that keeps tags, styles, anchors, positions and
 * comments. Run splits the input into lines, skips an optional %YAML directive and "---" start,
 * and fills the document's only child through ParseSlot. Block collections are not parsed by
 * recursion: each one is pushed as a Frame on frames_, and MainLoop reads one entry per turn from
 * the innermost frame, closing frames as indentation falls back. Scalars and aliases are read in
 * place, and flow collections use a stack of their own. PeekGap finds the comment lines between
 * entries and AttributeGap splits them into foot comments of earlier entries and head comments
 * queued in pending_head_, which the next node takes through TakeHead.
 */
#include "commons/pkg/yaml/parse.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commons/pkg/core/utf8.h"
#include "commons/pkg/yaml/chars.h"
#include "commons/pkg/yaml/resolve.h"

namespace ov::yaml {
namespace {

using internal::IsBlank;
using internal::TrimRight;

// Sentinel for "no index", used for Frame::last_entry before a frame has any entry and for the
// line of a second "---" that has not been seen.
constexpr size_t kNone = static_cast<size_t>(-1);

// These characters end a plain scalar, anchor or tag only when the caller passes flow=true; in
// block context they are ordinary text.
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Characters of anchor and alias names.
bool IsAnchorChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

std::unexpected<Error> Fail(size_t line_index, std::string_view what) {
  return Unexpected("yaml: line " + std::to_string(line_index + 1) + ": " + std::string(what),
                    ErrorKind::kInvalidArgument);
}

// A comment found in the input: its 0-based line and column, and its text from "#" on, passed
// through TrimRight.
struct CommentLine {
  size_t line;
  size_t col;
  std::string_view text;
};

// Anchor and tag written before a node.
struct Props {
  std::string anchor;
  std::string tag;  // short form; "!" for the non-specific tag
  bool has_anchor = false;
  bool has_tag = false;
  // Position of the first property, used as the node's own position when any property was written.
  size_t line = 0;
  size_t col = 0;
  bool any() const { return has_anchor || has_tag; }
};

// The blank and comment lines before the next content line.
struct Gap {
  // In input order, so head and foot comments keep the order they were written in.
  std::vector<CommentLine> comments;
  size_t next_line = 0;  // the content line, or the marker line, or lines_.size()
  long indent = -1;      // indentation of the content line; -1 when `end`
  bool end = false;      // end of input or a document marker
};

// An open block collection.
struct Frame {
  // Points into the parent's children vector. The parent only adds entries after this frame has
  // been popped, so the pointer stays valid while the frame is open.
  Node* node;
  // Column of the first entry; every later entry of this block must start at exactly this column.
  long indent;
  bool is_map;
  // E.g. "a:\n- 1\nb: 2": the sequence sits at column 0 like its key, and a line at that column
  // without "- " ends it instead of failing.
  bool indentless;  // a sequence at the indentation of the key that holds it
  // The first entry is already under the cursor when the frame is opened, so MainLoop skips the
  // gap lookup once.
  bool first_pending = true;
  // Lets AttributeGap hang foot comments on the most recent entry of this block.
  size_t last_entry = kNone;  // index of the last key (mapping) or item (sequence)
};

// Where a block node sits. Only a mapping value may hold a sequence at its parent's indentation,
// and only a mapping value rejects a nested key or "- " on its own line.
enum class SlotKind { kRoot, kMapValue, kSeqItem };

// Why ScanPlain stopped: line end, a " #" comment, a ":" that ends a key, or a flow indicator.
enum class PlainStop { kEol, kComment, kColon, kFlowIndicator };

// One-use parser: the cursor li_/ci_, the open frames and the queued comments are shared by all
// parse methods, so methods must be called in the order Run drives them.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  Result<Node> Run();

 private:
  Status SplitLines();

  std::string_view Line() const { return lines_[li_]; }
  // Yields '\0' past the end of a line or of the input, so lookahead never needs its own bounds
  // checks.
  char At(size_t li, size_t ci) const {
    return (li < lines_.size() && ci < lines_[li].size()) ? lines_[li][ci] : '\0';
  }
  char Cur() const { return At(li_, ci_); }
  bool BlankZ(size_t li, size_t ci) const {
    const char c = At(li, ci);
    return c == '\0' || IsBlank(c);
  }
  bool AtEol() const { return li_ >= lines_.size() || ci_ >= lines_[li_].size(); }
  void SkipBlanks() {
    while (!AtEol() && IsBlank(Line()[ci_])) ++ci_;
  }
  void NextLine() {
    ++li_;
    ci_ = 0;
  }
  // Counts all blanks, while LeadingSpaces counts only spaces; PeekGap compares the two to detect
  // a tab inside indentation.
  size_t FirstNonWs(size_t li) const {
    const std::string_view l = lines_[li];
    size_t i = 0;
    while (i < l.size() && IsBlank(l[i])) ++i;
    return i;
  }
  size_t LeadingSpaces(size_t li) const {
    const std::string_view l = lines_[li];
    size_t i = 0;
    while (i < l.size() && l[i] == ' ') ++i;
    return i;
  }
  // "---" or "..." at column 0, followed by a blank or the line end: "--- # x" is a marker, "---x"
  // is not.
  bool IsDocMarker(size_t li) const {
    const std::string_view l = lines_[li];
    return l.size() >= 3 && (l.starts_with("---") || l.starts_with("...")) &&
           (l.size() == 3 || IsBlank(l[3]));
  }
  // A "-" followed by a blank or the line end starts a sequence entry; "-1" is plain text.
  bool IsDashAt(size_t li, size_t ci) const { return At(li, ci) == '-' && BlankZ(li, ci + 1); }

  Result<Gap> PeekGap(size_t from) const;
  void AttributeGap(const Gap& gap);
  std::string TakeHead();
  void AddHead(const std::vector<CommentLine>& comments) {
    pending_head_.insert(pending_head_.end(), comments.begin(), comments.end());
  }

  bool IsKeyLine(size_t li, size_t ci) const;
  std::pair<size_t, PlainStop> ScanPlain(size_t li, size_t start, bool flow) const;

  Status MainLoop();
  Status ParseSlot(Node* target, Node* owner, long parent_indent, SlotKind kind, bool same_line);
  Status StartCollection(Node* target, const Props& props, bool is_map, bool indentless);
  Status ParseMapEntry(size_t frame_index);
  Status ParseSeqEntry(size_t frame_index);
  Status ParseKey(Node& key);
  Status ParseProperties(Props& props, bool flow);
  Status ApplyProps(Node& node, const Props& props, std::string_view default_tag);
  void SetEmpty(Node* target, const Props& props, size_t li, size_t ci);
  Status ParseNodeContent(Node* target, const Props& props, long parent_indent);
  Status ParseTail(Node* target);
  Status ParseAlias(Node& node, const Props& props);
  Status ParsePlainBlock(Node* target, long parent_indent);
  Status ParseQuoted(Node& node);
  Status ParseBlockScalar(Node* target, long parent_indent);
  Status ScanBlockBreaks(long& indent, long parent_indent, std::string& breaks, size_t& col);
  Status ParseFlow(Node* target, const Props& props);
  Status SkipFlowSpace(size_t start_line, char closing);
  Status ParseFlowScalar(Node& node, const Props& props);
  Status FinishDocument(Node& doc);

  // A view of the caller's text: it and every view in lines_ and in the comments must outlive the
  // Parser.
  std::string_view text_;
  // Lines without their line breaks.
  std::vector<std::string_view> lines_;
  // Cursor: 0-based line index and byte column.
  size_t li_ = 0;
  size_t ci_ = 0;
  // Open block collections, outermost first. Indentations never decrease along the vector, which
  // AttributeGap relies on for its binary search.
  std::vector<Frame> frames_;
  // Comments waiting to become the head comment of the next node.
  std::vector<CommentLine> pending_head_;
  // Names of anchors defined so far; an alias may only name one defined earlier in the text, and
  // redefining a name is accepted.
  std::unordered_set<std::string> anchors_;
};

// Joins comment lines with "\n", with no break before the first one.
void AppendCommentLine(std::string& dst, std::string_view text) {
  if (!dst.empty()) dst.push_back('\n');
  dst.append(text);
}

// Strips a leading UTF-8 byte order mark and splits on "\n", "\r\n" or a lone "\r". A final line
// break adds no empty line: "a\nb\n" gives ["a", "b"]. Control characters other than tab, invalid
// UTF-8 and code points that IsPrintable rejects fail the parse.
Status Parser::SplitLines() {
  std::string_view t = text_;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  size_t start = 0;
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\n' || c == '\r') {
      lines_.push_back(t.substr(start, i - start));
      // "\r\n" counts as one break, so line numbers match those of the text.
      i += (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
      start = i;
      continue;
    }
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        // lines_.size() is the index of the line being scanned, since only completed lines have
        // been stored.
        return Fail(lines_.size(), "control characters are not allowed");
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = internal::DecodeUtf8(t, i, cp);
    if (len == 0) return Fail(lines_.size(), "invalid UTF-8 in input");
    if (!internal::IsPrintable(cp) && cp != 0xFEFF) {
      return Fail(lines_.size(), "control characters are not allowed");
    }
    i += len;
  }
  // The last line when the text does not end with a line break.
  if (start < t.size()) lines_.push_back(t.substr(start));
  return Ok();
}

// Looks ahead without moving the cursor: skips blank lines, collects comment lines and stops at
// the first content line or document marker.
Result<Gap> Parser::PeekGap(size_t from) const {
  Gap gap;
  for (size_t li = from; li < lines_.size(); ++li) {
    const std::string_view l = lines_[li];
    const size_t fn = FirstNonWs(li);
    if (fn == l.size()) continue;
    if (l[fn] == '#') {
      gap.comments.push_back({li, fn, TrimRight(l.substr(fn))});
      continue;
    }
    if (IsDocMarker(li)) {
      gap.next_line = li;
      gap.end = true;
      return gap;
    }
    // Indentation that holds a tab before the first content character, e.g. "\tkey: 1", is
    // rejected; tabs on blank and comment lines are allowed.
    if (LeadingSpaces(li) < fn) return Fail(li, "found a tab character that violates indentation");
    gap.next_line = li;
    gap.indent = static_cast<long>(fn);
    return gap;
  }
  gap.next_line = lines_.size();
  gap.end = true;
  return gap;
}

// Comment lines before the next entry: the lines at or left of the next content line's
// indentation that directly precede it are its head comment; the lines before them (or
// all, at the end) belong below the last entry of the deepest open block whose
// indentation is at or left of the comment.
void Parser::AttributeGap(const Gap& gap) {
  if (gap.comments.empty()) return;
  // Walk back from the last comment while its column is at or left of the next line's indentation.
  // With indent 2 and comments at columns 4, 0 and 2, head_from stops at 1: the column-4 line is a
  // foot comment, the other two are head comments. At the end indent is -1, so none is a head
  // comment.
  size_t head_from = gap.comments.size();
  while (head_from > 0 && static_cast<long>(gap.comments[head_from - 1].col) <= gap.indent) {
    --head_from;
  }
  // Indentations grow along frames_, so the deepest frame at or left of a column is
  // found by binary search. Later lines never go deeper than earlier ones, to keep order.
  size_t cap = frames_.size();
  for (size_t i = 0; i < head_from; ++i) {
    const long col = static_cast<long>(gap.comments[i].col);
    // upper_bound finds the first frame deeper than the comment; the one before it is the deepest
    // at or left of it. With frame indents 0, 2, 4 and column 3 the target is frame 1; a comment
    // left of every frame goes to frame 0.
    const auto it = std::upper_bound(frames_.begin(), frames_.begin() + static_cast<long>(cap), col,
                                     [](long c, const Frame& f) { return c < f.indent; });
    size_t target = static_cast<size_t>(it - frames_.begin());
    target = target == 0 ? 0 : target - 1;
    // Later comments may only go to this frame or an outer one, so they never land above earlier
    // ones.
    cap = target + 1;
    Frame& f = frames_[target];
    // A frame without entries has nothing to hang a foot comment on, so the line waits for the
    // next node instead.
    if (f.last_entry == kNone) {
      pending_head_.push_back(gap.comments[i]);
      continue;
    }
    AppendCommentLine(f.node->children[f.last_entry].foot_comment, gap.comments[i].text);
  }
  pending_head_.insert(pending_head_.end(), gap.comments.begin() + static_cast<long>(head_from),
                       gap.comments.end());
}

// Clears the queue, so each comment is given to one node only.
std::string Parser::TakeHead() {
  std::string out;
  for (const CommentLine& c : pending_head_) AppendCommentLine(out, c.text);
  pending_head_.clear();
  return out;
}

std::pair<size_t, PlainStop> Parser::ScanPlain(size_t li, size_t start, bool flow) const {
  const std::string_view l = lines_[li];
  for (size_t i = start; i < l.size(); ++i) {
    const char c = l[i];
    if (c == ':' && (BlankZ(li, i + 1) || (flow && IsFlowIndicator(At(li, i + 1))))) {
      return {i, PlainStop::kColon};
    }
    if (c == '#' && i > start && IsBlank(l[i - 1])) return {i, PlainStop::kComment};
    if (flow && IsFlowIndicator(c)) return {i, PlainStop::kFlowIndicator};
  }
  return {l.size(), PlainStop::kEol};
}

// Whether the line holds an implicit key at `ci`: optional properties, then a plain,
// quoted or alias key on this line, then ":" followed by a blank or the line end.
bool Parser::IsKeyLine(size_t li, size_t ci) const {
  const std::string_view l = lines_[li];
  size_t i = ci;
  while (i < l.size() && (l[i] == '&' || l[i] == '!')) {
    while (i < l.size() && !IsBlank(l[i])) ++i;
    while (i < l.size() && IsBlank(l[i])) ++i;
  }
  if (i >= l.size()) return false;
  const char c = l[i];
  const auto colon_after = [&](size_t j) {
    while (j < l.size() && IsBlank(l[j])) ++j;
    return j < l.size() && l[j] == ':' && BlankZ(li, j + 1);
  };
  if (c == '"' || c == '\'') {
    // Follows the quoting rules to find the closing quote: "\" skips a character in double quotes
    // and "''" is an escaped quote in single quotes.
    for (size_t j = i + 1; j < l.size(); ++j) {
      if (c == '"' && l[j] == '\\') {
        ++j;
      } else if (l[j] == c) {
        if (c == '\'' && j + 1 < l.size() && l[j + 1] == '\'') {
          ++j;
          continue;
        }
        return colon_after(j + 1);
      }
    }
    return false;
  }
  if (c == '*') {
    size_t j = i + 1;
    while (j < l.size() && IsAnchorChar(l[j])) ++j;
    return colon_after(j);
  }
  // Flow collections, comments and block scalars are never keys here.
  if (c == '[' || c == '{' || c == '#' || c == '|' || c == '>') return false;
  // Indicators followed by a blank start a sequence entry, a complex key or an empty key, none of
  // which is a plain key.
  if ((c == '-' || c == '?' || c == ':') && BlankZ(li, i + 1)) return false;
  const auto [end, stop] = ScanPlain(li, i, false);
  (void)end;
  return stop == PlainStop::kColon;
}

Result<Node> Parser::Run() {
  OV_RETURN_IF_ERROR(SplitLines());
  Node doc(Kind::kDocument);
  // Stays 1:1 unless a "---" line gives the document its own line.
  doc.line = 1;
  doc.column = 1;
  // Before the content: comments, a %YAML directive, the "---" start.
  bool same_line = false;
  while (li_ < lines_.size()) {
    const std::string_view l = Line();
    const size_t fn = FirstNonWs(li_);
    if (fn == l.size()) {
      NextLine();
      continue;
    }
    if (l[fn] == '#') {
      pending_head_.push_back({li_, fn, TrimRight(l.substr(fn))});
      NextLine();
      continue;
    }
    // Only a %YAML directive is accepted, and it is skipped without checking its version.
    if (fn == 0 && l[0] == '%') {
      if (l.starts_with("%YAML") && BlankZ(li_, 5)) {
        NextLine();
        continue;
      }
      return Fail(li_, "directives other than %YAML are not supported");
    }
    // A leading "..." is not consumed here; PeekGap later treats it as the end, giving an empty
    // document.
    if (IsDocMarker(li_) && l[0] == '-') {
      doc.line = static_cast<int>(li_) + 1;
      ci_ = 3;
      same_line = true;
    }
    break;
  }
  if (same_line) {
    SkipBlanks();
    // A comment after "---" is queued as a head comment for the top node.
    if (!AtEol() && Cur() == '#') {
      pending_head_.push_back({li_, ci_, TrimRight(Line().substr(ci_))});
      ci_ = Line().size();
    }
    if (AtEol()) {
      NextLine();
      same_line = false;
    }
  }
  if (!same_line) {
    OV_ASSIGN_OR_RETURN(Gap gap, PeekGap(li_));
    // Empty document: the comments found become its head comment and it gets no child.
    if (gap.end) {
      AddHead(gap.comments);
      doc.head_comment = TakeHead();
      li_ = gap.next_line;
      OV_RETURN_IF_ERROR(FinishDocument(doc));
      return doc;
    }
  }
  doc.children.emplace_back();
  // Parent indentation -1 lets content at column 0 belong to the root.
  OV_RETURN_IF_ERROR(ParseSlot(&doc.children.back(), nullptr, -1, SlotKind::kRoot, same_line));
  OV_RETURN_IF_ERROR(MainLoop());
  OV_RETURN_IF_ERROR(FinishDocument(doc));
  return doc;
}

// After the top node: only comments, and an optional "..." end marker. A second "---"
// may only be followed by comments.
Status Parser::FinishDocument(Node& doc) {
  // E.g. "a: 1\n...\n# c\n---\n# d" is accepted with foot comment "# c\n# d", while "---\nb: 2"
  // after the top node fails with kSeveral.
  constexpr std::string_view kSeveral = "several documents in one file are not supported";
  size_t second_start = kNone;  // line of a second "---"
  while (true) {
    OV_ASSIGN_OR_RETURN(Gap gap, PeekGap(li_));
    // Comments that MainLoop left, or every trailing comment after a top-level scalar, become the
    // document's foot comment.
    for (const CommentLine& c : gap.comments) AppendCommentLine(doc.foot_comment, c.text);
    if (!gap.end) {
      if (second_start != kNone) return Fail(second_start, kSeveral);
      return Fail(gap.next_line, "content after the end of the document's top node");
    }
    if (gap.next_line >= lines_.size()) return Ok();
    const size_t marker = gap.next_line;
    // Only the first "---" after the top node is remembered; "..." lines may repeat.
    if (second_start == kNone && lines_[marker][0] == '-') second_start = marker;
    li_ = marker;
    ci_ = 3;
    SkipBlanks();
    if (!AtEol() && Cur() != '#') {
      return Fail(marker,
                  second_start != kNone ? kSeveral : "content after the document end marker");
    }
    // A comment on the marker's own line is kept as well.
    if (!AtEol()) AppendCommentLine(doc.foot_comment, TrimRight(Line().substr(ci_)));
    NextLine();
  }
}

// Each turn reads one entry of the innermost open block, which may open a deeper one.
Status Parser::MainLoop() {
  while (!frames_.empty()) {
    if (frames_.back().first_pending) {
      frames_.back().first_pending = false;
    } else {
      OV_ASSIGN_OR_RETURN(Gap gap, PeekGap(li_));
      AttributeGap(gap);
      // Moves the cursor to the next content line, or to the marker or end of input.
      li_ = gap.next_line;
      ci_ = 0;
      while (!frames_.empty()) {
        const Frame& f = frames_.back();
        // Closes every block deeper than the line, and all blocks at the end.
        if (gap.end || gap.indent < f.indent) {
          frames_.pop_back();
          continue;
        }
        // E.g. "a:\n- 1\nb: 2": "b" is at the sequence's column without "- ", so the indentless
        // sequence closes and the mapping takes the line; a normal sequence fails instead.
        if (gap.indent == f.indent && !f.is_map &&
            !IsDashAt(gap.next_line, static_cast<size_t>(f.indent))) {
          if (!f.indentless) return Fail(gap.next_line, "did not find expected '-' indicator");
          frames_.pop_back();
          continue;
        }
        break;
      }
      if (frames_.empty()) return Ok();
      const Frame& f = frames_.back();
      // E.g. "a:\n  b: 1\n c: 2": column 1 closes the inner block but is not the outer block's
      // column 0.
      if (gap.indent != f.indent) {
        return Fail(gap.next_line, f.is_map ? "bad indentation of a mapping entry"
                                            : "bad indentation of a sequence entry");
      }
      ci_ = static_cast<size_t>(gap.indent);
    }
    // An index, not a reference: parsing the entry may push frames and reallocate frames_.
    const size_t fi = frames_.size() - 1;
    OV_RETURN_IF_ERROR(frames_[fi].is_map ? ParseMapEntry(fi) : ParseSeqEntry(fi));
  }
  return Ok();
}

Status Parser::ParseMapEntry(size_t frame_index) {
  Node* map = frames_[frame_index].node;
  const long indent = frames_[frame_index].indent;
  if (IsDashAt(li_, ci_)) return Fail(li_, "did not find expected key");
  if (Cur() == '?' && BlankZ(li_, ci_ + 1)) {
    return Fail(li_, "complex mapping keys (\"? \") are not supported");
  }
  if (!IsKeyLine(li_, ci_)) return Fail(li_, "could not find expected ':'");
  Node key;
  OV_RETURN_IF_ERROR(ParseKey(key));
  // The head comment goes on the key node, as node.h describes.
  key.head_comment = TakeHead();
  map->children.push_back(std::move(key));
  // The value is added before pointers are taken, since push_back may move the key.
  map->children.emplace_back();
  frames_[frame_index].last_entry = map->children.size() - 2;
  Node* k = &map->children[map->children.size() - 2];
  Node* v = &map->children.back();
  // Owner is the key, so a comment right after "key:" goes to the key's line comment.
  return ParseSlot(v, k, indent, SlotKind::kMapValue, true);
}

Status Parser::ParseSeqEntry(size_t frame_index) {
  Node* seq = frames_[frame_index].node;
  const long indent = frames_[frame_index].indent;
  Node item;
  // The item's position is that of its "-".
  item.line = static_cast<int>(li_) + 1;
  item.column = static_cast<int>(ci_) + 1;
  item.head_comment = TakeHead();
  seq->children.push_back(std::move(item));
  frames_[frame_index].last_entry = seq->children.size() - 1;
  ++ci_;  // the "-"
  Node* it = &seq->children.back();
  return ParseSlot(it, it, indent, SlotKind::kSeqItem, true);
}

Status Parser::ParseKey(Node& key) {
  Props props;
  if (Cur() == '&' || Cur() == '!') OV_RETURN_IF_ERROR(ParseProperties(props, false));
  // The node's position is that of its first property when it has one.
  key.line = static_cast<int>(props.any() ? props.line : li_) + 1;
  key.column = static_cast<int>(props.any() ? props.col : ci_) + 1;
  const char c = Cur();
  if (c == '*') {
    OV_RETURN_IF_ERROR(ParseAlias(key, props));
  } else {
    if (c == '"' || c == '\'') {
      OV_RETURN_IF_ERROR(ParseQuoted(key));
    } else {
      const auto [end, stop] = ScanPlain(li_, ci_, false);
      (void)stop;
      // A plain key ends at the ":" that IsKeyLine found, on this line only.
      key.value = std::string(TrimRight(Line().substr(ci_, end - ci_)));
      ci_ = end;
    }
    // A plain key gets the tag ResolvePlainTag gives for its text, a quoted key "!!str".
    OV_RETURN_IF_ERROR(
        ApplyProps(key, props, key.style == kPlainStyle ? ResolvePlainTag(key.value) : kStrTag));
  }
  SkipBlanks();
  // Also reached after an alias key, which must be followed by optional blanks and ":".
  if (Cur() != ':') return Fail(li_, "could not find expected ':'");
  ++ci_;
  return Ok();
}

// Reads anchor and tag in either order, at most one of each, e.g. "&a !!str" or "!!str &a", moving
// the cursor past the blanks after them.
Status Parser::ParseProperties(Props& props, bool flow) {
  while (Cur() == '&' || Cur() == '!') {
    if (!props.any()) {
      props.line = li_;
      props.col = ci_;
    }
    const std::string_view l = Line();
    if (Cur() == '&') {
      if (props.has_anchor) return Fail(li_, "found a second anchor on one node");
      const size_t start = ++ci_;
      while (ci_ < l.size() && IsAnchorChar(l[ci_])) ++ci_;
      // The anchor name must be non-empty and end at a blank, the line end, or a flow indicator
      // inside flow.
      if (ci_ == start || !(BlankZ(li_, ci_) || (flow && IsFlowIndicator(Cur())))) {
        return Fail(li_, "did not find expected alphabetic or numeric character in an anchor");
      }
      props.anchor = std::string(l.substr(start, ci_ - start));
      props.has_anchor = true;
    } else {
      if (props.has_tag) return Fail(li_, "found a second tag on one node");
      const size_t start = ci_;
      // Verbatim "!<uri>": converted to short form by ShortTag; "!<>" and a missing ">" fail.
      if (At(li_, ci_ + 1) == '<') {
        const size_t close = l.find('>', ci_);
        if (close == std::string_view::npos || close == ci_ + 2) {
          return Fail(li_, "did not find the expected '>' of a verbatim tag");
        }
        const std::string_view uri = l.substr(ci_ + 2, close - ci_ - 2);
        if (!std::all_of(uri.begin(), uri.end(), internal::IsTagChar)) {
          return Fail(li_, "found a character that cannot be in a tag");
        }
        props.tag = ShortTag(uri);
        ci_ = close + 1;
      } else {
        while (ci_ < l.size() && !IsBlank(l[ci_]) && !(flow && IsFlowIndicator(l[ci_]))) ++ci_;
        const std::string_view tag = l.substr(start, ci_ - start);
        if (tag == "!!") return Fail(li_, "did not find the expected tag suffix");
        // Only the "!" and "!!" handles are accepted: "!!a!b" passes, while a named handle such as
        // "!e!x" is rejected.
        if (tag.size() > 1 && tag[1] != '!' && tag.find('!', 1) != std::string_view::npos) {
          return Fail(li_, "found an undefined tag handle");
        }
        if (!std::all_of(tag.begin(), tag.end(), internal::IsTagChar)) {
          return Fail(li_, "found a character that cannot be in a tag");
        }
        props.tag = std::string(tag);
      }
      if (!(BlankZ(li_, ci_) || (flow && IsFlowIndicator(Cur())))) {
        return Fail(li_, "did not find expected whitespace after a tag");
      }
      props.has_tag = true;
    }
    SkipBlanks();
  }
  return Ok();
}

Status Parser::ApplyProps(Node& node, const Props& props, std::string_view default_tag) {
  // Recorded so that later aliases can name it.
  if (props.has_anchor) {
    node.anchor = props.anchor;
    anchors_.insert(props.anchor);
  }
  if (props.has_tag && props.tag != "!") {
    node.tag = props.tag;
    // kTaggedStyle marks a tag written in the text, so that it can be written back.
    node.style |= kTaggedStyle;
  } else if (props.has_tag) {
    // The non-specific tag "!": text for a scalar, the default for a collection.
    node.tag = node.kind == Kind::kScalar ? std::string(kStrTag) : std::string(default_tag);
  } else {
    node.tag = default_tag;
  }
  return Ok();
}

// Makes an empty scalar: tagged "!!null" unless a tag was written, e.g. "a:" gives "" with !!null
// and "a: !!str" gives "" with !!str.
void Parser::SetEmpty(Node* target, const Props& props, size_t li, size_t ci) {
  target->kind = Kind::kScalar;
  target->value.clear();
  target->line = static_cast<int>(props.any() ? props.line : li) + 1;
  target->column = static_cast<int>(props.any() ? props.col : ci) + 1;
  (void)ApplyProps(*target, props, kNullTag);
}

// A node in a block context: on the rest of the indicator's line, or on the lines below
// (deeper than `parent_indent`, or at it for a sequence that is a mapping's value).
Status Parser::ParseSlot(Node* target, Node* owner, long parent_indent, SlotKind kind,
                         bool same_line) {
  Props props;
  const size_t start_li = li_;
  const size_t start_ci = ci_;
  while (true) {
    if (same_line) {
      SkipBlanks();
      if (AtEol() || Cur() == '#') {
        // A comment on the indicator's line goes to the owner (the key of a mapping entry) or to
        // the node itself.
        if (!AtEol()) (owner ? owner : target)->line_comment = TrimRight(Line().substr(ci_));
        NextLine();
        same_line = false;
        continue;
      }
    } else {
      OV_ASSIGN_OR_RETURN(Gap gap, PeekGap(li_));
      // The node continues below only if the next line is deeper, or, for a mapping value, if it
      // is a "- " at the key's column: "a:\n- x" belongs, "a:\nb: 1" leaves "a" null.
      const bool belongs =
          !gap.end && (gap.indent > parent_indent ||
                       (gap.indent == parent_indent && kind == SlotKind::kMapValue &&
                        IsDashAt(gap.next_line, static_cast<size_t>(gap.indent))));
      if (!belongs) {
        // An empty node; the comments below are left for the enclosing block.
        SetEmpty(target, props, start_li, start_ci);
        return Ok();
      }
      AddHead(gap.comments);
      li_ = gap.next_line;
      ci_ = static_cast<size_t>(gap.indent);
    }
    // Content right after "key:" on its line cannot open a block collection: "a: b: c" and "a: -
    // b" fail, while "- a: 1" is allowed.
    const bool after_key = same_line && kind == SlotKind::kMapValue;
    if (IsKeyLine(li_, ci_)) {
      if (after_key) return Fail(li_, "mapping values are not allowed in this context");
      return StartCollection(target, props, true, false);
    }
    if (IsDashAt(li_, ci_)) {
      if (after_key) return Fail(li_, "block sequence entries are not allowed in this context");
      return StartCollection(target, props, false,
                             !same_line && static_cast<long>(ci_) == parent_indent);
    }
    if (Cur() == '&' || Cur() == '!') {
      OV_RETURN_IF_ERROR(ParseProperties(props, false));
      // Properties alone on a line, e.g. "a: !!map\n  b: 1": the loop looks below for the node
      // they belong to.
      if (AtEol() || Cur() == '#') {
        same_line = true;  // the node itself starts on a later line
        continue;
      }
      if (IsDashAt(li_, ci_)) {
        return Fail(li_, "block sequence entries are not allowed in this context");
      }
    }
    // Only scalars, aliases and flow collections take the queued comments here; for a block
    // collection they stay queued for its first key or item.
    if (!pending_head_.empty()) target->head_comment = TakeHead();
    return ParseNodeContent(target, props, parent_indent);
  }
}

// The depth limit counts open block frames; ParseFlow adds its own open collections to the same
// count.
Status Parser::StartCollection(Node* target, const Props& props, bool is_map, bool indentless) {
  if (frames_.size() + 1 > static_cast<size_t>(kMaxDepth)) {
    return Fail(li_, "exceeded max depth of " + std::to_string(kMaxDepth));
  }
  target->kind = is_map ? Kind::kMapping : Kind::kSequence;
  target->line = static_cast<int>(props.any() ? props.line : li_) + 1;
  target->column = static_cast<int>(props.any() ? props.col : ci_) + 1;
  OV_RETURN_IF_ERROR(ApplyProps(*target, props, is_map ? kMapTag : kSeqTag));
  // The frame's column is that of the first key or dash; first_pending lets MainLoop read this
  // entry at once.
  frames_.push_back(Frame{target, static_cast<long>(ci_), is_map, indentless});
  return Ok();
}

// Chooses the node type by its first character.
Status Parser::ParseNodeContent(Node* target, const Props& props, long parent_indent) {
  target->line = static_cast<int>(props.any() ? props.line : li_) + 1;
  target->column = static_cast<int>(props.any() ? props.col : ci_) + 1;
  const char c = Cur();
  switch (c) {
    case '[':
    case '{':
      OV_RETURN_IF_ERROR(ParseFlow(target, props));
      return ParseTail(target);
    case '"':
    case '\'':
      OV_RETURN_IF_ERROR(ParseQuoted(*target));
      OV_RETURN_IF_ERROR(ApplyProps(*target, props, kStrTag));
      return ParseTail(target);
    case '|':
    case '>':
      // A block scalar reads its own header comment and lines, so no tail follows.
      OV_RETURN_IF_ERROR(ParseBlockScalar(target, parent_indent));
      return ApplyProps(*target, props, kStrTag);
    case '*':
      OV_RETURN_IF_ERROR(ParseAlias(*target, props));
      return ParseTail(target);
    case ',':
    case ']':
    case '}':
    case '%':
    case '@':
    case '`':
      return Fail(li_, std::string("found character '") + c + "' that cannot start any token");
    default:
      break;
  }
  if ((c == '?' || c == ':' || c == '-') && BlankZ(li_, ci_ + 1)) {
    return Fail(li_, c == '?' ? "complex mapping keys (\"? \") are not supported"
                              : "mapping values are not allowed in this context");
  }
  OV_RETURN_IF_ERROR(ParsePlainBlock(target, parent_indent));
  // A plain scalar's tag comes from ResolvePlainTag on its text.
  return ApplyProps(*target, props, ResolvePlainTag(target->value));
}

// The rest of the line after a quoted scalar, an alias or a flow collection.
Status Parser::ParseTail(Node* target) {
  SkipBlanks();
  if (!AtEol()) {
    if (Cur() == ':') {
      // E.g. a quoted key over several lines, "\"a\n b\": 1", which IsKeyLine could not see as a
      // key.
      return Fail(li_, "only scalars on a single line can be mapping keys");
    }
    if (Cur() != '#') return Fail(li_, "unexpected text after a value");
    target->line_comment = TrimRight(Line().substr(ci_));
  }
  NextLine();
  return Ok();
}

Status Parser::ParseAlias(Node& node, const Props& props) {
  // An alias cannot carry properties of its own.
  if (props.any()) return Fail(li_, "an alias cannot have an anchor or a tag");
  node.line = static_cast<int>(li_) + 1;
  node.column = static_cast<int>(ci_) + 1;
  const size_t start = ++ci_;
  const std::string_view l = Line();
  while (ci_ < l.size() && IsAnchorChar(l[ci_])) ++ci_;
  if (ci_ == start) return Fail(li_, "did not find expected alphabetic or numeric character");
  std::string name(l.substr(start, ci_ - start));
  // Only anchors defined earlier in the text can be referenced.
  if (!anchors_.contains(name)) return Fail(li_, "unknown anchor '" + name + "' referenced");
  node.kind = Kind::kAlias;
  node.value = std::move(name);
  // Aliases carry no tag.
  node.tag.clear();
  return Ok();
}

// A plain scalar in a block context; continuation lines must be indented deeper than
// `parent_indent` and are folded: one line break becomes a space, n blank lines n breaks.
Status Parser::ParsePlainBlock(Node* target, long parent_indent) {
  target->kind = Kind::kScalar;
  target->style = kPlainStyle;
  auto [end, stop] = ScanPlain(li_, ci_, false);
  // A ":" that ends a key inside a plain value line is an error.
  if (stop == PlainStop::kColon) return Fail(li_, "mapping values are not allowed in this context");
  std::string value(TrimRight(Line().substr(ci_, end - ci_)));
  size_t last = li_;
  // A comment ends the scalar; it has no continuation lines.
  if (stop == PlainStop::kComment) {
    target->line_comment = TrimRight(Line().substr(end));
  } else {
    // Counts blank lines between text lines. E.g. "k: a\n  b\n\n  c" with parent 0 gives "a b\nc":
    // no blank line before "b" gives a space, one before "c" gives one break.
    size_t breaks = 0;
    for (size_t li = li_ + 1; li < lines_.size(); ++li) {
      const std::string_view l = lines_[li];
      const size_t fn = FirstNonWs(li);
      if (fn == l.size()) {
        ++breaks;
        continue;
      }
      // Stops at a document marker, a line not deeper than the parent, or a comment line.
      if (IsDocMarker(li) || static_cast<long>(LeadingSpaces(li)) <= parent_indent ||
          l[fn] == '#') {
        break;
      }
      const auto [e, s] = ScanPlain(li, fn, false);
      if (s == PlainStop::kColon) return Fail(li, "mapping values are not allowed in this context");
      if (breaks == 0) {
        value.push_back(' ');
      } else {
        value.append(breaks, '\n');
      }
      breaks = 0;
      value.append(TrimRight(l.substr(fn, e - fn)));
      last = li;
      if (s == PlainStop::kComment) {
        target->line_comment = TrimRight(l.substr(e));
        break;
      }
    }
  }
  target->value = std::move(value);
  // Trailing blank lines are not consumed; the cursor goes to the line after the last text line.
  li_ = last + 1;
  ci_ = 0;
  return Ok();
}

// A single- or double-quoted scalar, possibly over several lines: a line break and the
// blanks around it fold into one space, blank lines into line breaks, and in double
// quotes a "\" at the end of a line joins the lines without a space.
Status Parser::ParseQuoted(Node& node) {
  const size_t start_line = li_;
  // The style recorded on the node follows the opening quote.
  const bool single = Cur() == '\'';
  const auto eof = [&] {
    return Fail(start_line, "found unexpected end of stream while scanning a quoted scalar");
  };
  node.kind = Kind::kScalar;
  node.style = single ? kSingleQuotedStyle : kDoubleQuotedStyle;
  std::string out;
  // Skips the opening quote.
  ++ci_;
  while (true) {
    std::string_view l = Line();
    bool leading_blanks = false;
    bool closed = false;
    // A run of non-blank characters.
    while (ci_ < l.size() && !IsBlank(l[ci_])) {
      const char c = l[ci_];
      if (single) {
        if (c == '\'') {
          // Inside single quotes "''" stands for one quote.
          if (ci_ + 1 < l.size() && l[ci_ + 1] == '\'') {
            out.push_back('\'');
            ci_ += 2;
            continue;
          }
          closed = true;
          break;
        }
        out.push_back(c);
        ++ci_;
        continue;
      }
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++ci_;
        continue;
      }
      // "\" at the end of a line: the following line's leading blanks are dropped and nothing is
      // added, so "a\\\n  b" gives "ab".
      if (ci_ + 1 >= l.size()) {
        // An escaped line break: the lines join without a space.
        if (li_ + 1 >= lines_.size()) return eof();
        NextLine();
        if (IsDocMarker(li_)) {
          return Fail(li_, "found unexpected document indicator while scanning a quoted scalar");
        }
        leading_blanks = true;
        break;
      }
      const char e = l[ci_ + 1];
      ci_ += 2;
      size_t hex = 0;
      switch (e) {
        // clang-format off
        case '0': out.push_back('\0'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 't':
        // A "\" followed by a literal tab gives a tab, like "\t".
        case '\t': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'v': out.push_back('\v'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'e': out.push_back('\x1b'); break;
        case ' ': out.push_back(' '); break;
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'N': utf8::AppendRune(out, 0x85); break;
        case '_': utf8::AppendRune(out, 0xA0); break;
        case 'L': utf8::AppendRune(out, 0x2028); break;
        case 'P': utf8::AppendRune(out, 0x2029); break;
        case 'x': hex = 2; break;
        case 'u': hex = 4; break;
        case 'U': hex = 8; break;
        // clang-format on
        default:
          return Fail(li_, "found unknown escape character while parsing a quoted scalar");
      }
      if (hex > 0) {
        uint32_t cp = 0;
        for (size_t k = 0; k < hex; ++k, ++ci_) {
          const char h = ci_ < l.size() ? l[ci_] : '\0';
          uint32_t d = 0;
          if (h >= '0' && h <= '9') {
            d = static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            d = static_cast<uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            d = static_cast<uint32_t>(h - 'A' + 10);
          } else {
            return Fail(li_, "did not find expected hexadecimal number in an escape");
          }
          cp = cp * 16 + d;
        }
        // Surrogate code points and values above U+10FFFF cannot be encoded and fail.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          return Fail(li_, "found invalid Unicode character escape code");
        }
        utf8::AppendRune(out, cp);
      }
    }
    if (closed) {
      // The cursor moves past the closing quote.
      ++ci_;
      break;
    }
    // Blanks and line breaks between two runs.
    std::string whitespace;
    bool leading_break = false;
    size_t trailing_breaks = 0;
    while (true) {
      l = Line();
      if (ci_ < l.size() && IsBlank(l[ci_])) {
        // Blanks after a text run are kept unless a line break follows, which clears them.
        if (!leading_blanks) whitespace.push_back(l[ci_]);
        ++ci_;
        continue;
      }
      if (ci_ < l.size()) break;
      if (li_ + 1 >= lines_.size()) return eof();
      if (!leading_blanks) {
        whitespace.clear();
        leading_break = true;
        leading_blanks = true;
      } else {
        ++trailing_breaks;
      }
      NextLine();
      if (IsDocMarker(li_)) {
        return Fail(li_, "found unexpected document indicator while scanning a quoted scalar");
      }
    }
    // Folding: a single break becomes a space ("a\n b" gives "a b"), and n blank lines give n
    // breaks ("a\n\n b" gives "a\nb").
    if (leading_blanks) {
      if (leading_break && trailing_breaks == 0) {
        out.push_back(' ');
      } else {
        out.append(trailing_breaks, '\n');
      }
    } else {
      out += whitespace;
    }
  }
  node.value = std::move(out);
  return Ok();
}

// Blank lines before a block scalar's next content line; finds the indentation when it is
// not known yet. On return li_ is the next line that is not blank (or the end) and `col`
// its indentation, counted up to `indent`.
Status Parser::ScanBlockBreaks(long& indent, long parent_indent, std::string& breaks, size_t& col) {
  long max_indent = 0;
  while (true) {
    col = 0;
    if (li_ >= lines_.size()) break;
    const std::string_view l = Line();
    while ((indent == 0 || static_cast<long>(col) < indent) && col < l.size() && l[col] == ' ') {
      ++col;
    }
    max_indent = std::max(max_indent, static_cast<long>(col));
    // A tab where indentation spaces are expected fails.
    if ((indent == 0 || static_cast<long>(col) < indent) && col < l.size() && l[col] == '\t') {
      return Fail(li_, "found a tab character where an indentation space is expected");
    }
    // A line with more than indentation ends the scan: it is either content or a shorter line that
    // ends the scalar.
    if (col < l.size()) break;
    breaks.push_back('\n');
    NextLine();
  }
  // Detection: the deepest indentation seen on the leading blank lines and the first content line,
  // and at least parent+1 and 1; "k: |\n   x" with parent 0 gives 3.
  if (indent == 0) indent = std::max({max_indent, parent_indent + 1, 1L});
  return Ok();
}

Status Parser::ParseBlockScalar(Node* target, long parent_indent) {
  const bool literal = Cur() == '|';
  target->kind = Kind::kScalar;
  target->style = literal ? kLiteralStyle : kFoldedStyle;
  ++ci_;
  int chomping = 0;  // -1 strip, 0 clip, +1 keep
  long increment = 0;
  // Up to two header indicators in either order, each once, e.g. "|2-" or "|-2".
  for (int k = 0; k < 2 && !AtEol(); ++k) {
    const char c = Cur();
    if ((c == '+' || c == '-') && chomping == 0) {
      chomping = c == '+' ? 1 : -1;
    } else if (c >= '0' && c <= '9' && increment == 0) {
      if (c == '0') return Fail(li_, "found an indentation indicator equal to 0");
      increment = c - '0';
    } else {
      break;
    }
    ++ci_;
  }
  SkipBlanks();
  if (!AtEol()) {
    if (Cur() != '#') return Fail(li_, "did not find expected comment or line break");
    target->line_comment = TrimRight(Line().substr(ci_));
  }
  NextLine();

  long indent = 0;
  // An explicit indicator is relative to the parent; at the root (-1) it is the absolute column.
  // "k: |2" with parent 0 gives 2.
  if (increment > 0) indent = parent_indent >= 0 ? parent_indent + increment : increment;
  std::string value;
  std::string trailing_breaks;
  bool leading_break = false;
  bool leading_blank = false;
  size_t col = 0;
  OV_RETURN_IF_ERROR(ScanBlockBreaks(indent, parent_indent, trailing_breaks, col));
  // The scalar ends at the first line whose indentation is not exactly indent.
  while (li_ < lines_.size() && static_cast<long>(col) == indent) {
    const std::string_view l = Line();
    const bool trailing_blank = IsBlank(l[col]);
    // Folded style joins two text lines with a space; lines starting with a blank keep their
    // breaks.
    if (!literal && leading_break && !leading_blank && !trailing_blank) {
      // Folding: a single line break between two text lines reads as a space.
      if (trailing_breaks.empty()) value.push_back(' ');
    } else if (leading_break) {
      value.push_back('\n');
    }
    leading_break = false;
    // Blank lines between text lines are kept as breaks.
    value += trailing_breaks;
    trailing_breaks.clear();
    leading_blank = IsBlank(l[col]);
    value.append(l.substr(col));
    leading_break = true;
    NextLine();
    OV_RETURN_IF_ERROR(ScanBlockBreaks(indent, parent_indent, trailing_breaks, col));
  }
  // Chomping on "k: |\n a\n\n": clip gives "a\n", keep ("|+") "a\n\n", strip ("|-") "a".
  if (chomping != -1 && leading_break) value.push_back('\n');
  if (chomping == 1) value += trailing_breaks;
  target->value = std::move(value);
  return Ok();
}

// Skips blanks, line breaks and comments inside a flow collection; comments here are not kept in
// the tree.
Status Parser::SkipFlowSpace(size_t start_line, char closing) {
  while (true) {
    if (li_ >= lines_.size()) {
      return Fail(start_line, std::string("did not find expected ',' or '") + closing + "'");
    }
    SkipBlanks();
    // "#" starts a comment only at the line start or after a blank.
    if (!AtEol() && !(Cur() == '#' && (ci_ == 0 || IsBlank(Line()[ci_ - 1])))) return Ok();
    NextLine();
    // A document marker at the start of a line inside a flow collection fails.
    if (li_ < lines_.size() && IsDocMarker(li_)) {
      return Fail(li_, "found unexpected document indicator inside a flow collection");
    }
  }
}

// A scalar or alias inside a flow collection.
Status Parser::ParseFlowScalar(Node& node, const Props& props) {
  node.line = static_cast<int>(props.any() ? props.line : li_) + 1;
  node.column = static_cast<int>(props.any() ? props.col : ci_) + 1;
  const char c = Cur();
  if (c == '*') return ParseAlias(node, props);
  if (c == '"' || c == '\'') {
    OV_RETURN_IF_ERROR(ParseQuoted(node));
    return ApplyProps(node, props, kStrTag);
  }
  node.kind = Kind::kScalar;
  // An empty node is allowed only with properties, e.g. "[!!str ]" gives "" tagged !!str.
  if (IsFlowIndicator(c) ||
      (c == ':' && (BlankZ(li_, ci_ + 1) || IsFlowIndicator(At(li_, ci_ + 1))))) {
    if (!props.any()) return Fail(li_, "did not find expected node content");
    node.value.clear();
    return ApplyProps(node, props, kNullTag);
  }
  if (c == '|' || c == '>' || c == '%' || c == '@' || c == '`' ||
      ((c == '-' || c == '?') && (BlankZ(li_, ci_ + 1) || IsFlowIndicator(At(li_, ci_ + 1))))) {
    return Fail(li_, std::string("found character '") + c + "' that cannot start a flow scalar");
  }
  // A plain scalar inside a flow collection is read from this line only.
  const auto [end, stop] = ScanPlain(li_, ci_, true);
  (void)stop;
  node.value = std::string(TrimRight(Line().substr(ci_, end - ci_)));
  ci_ = end;
  return ApplyProps(node, props, ResolvePlainTag(node.value));
}

// A flow collection, nested to any depth without recursion.
Status Parser::ParseFlow(Node* target, const Props& target_props) {
  // kEntry expects an entry or the closing bracket, kSep a "," or the closing bracket, kColon the
  // ":" after a mapping key, kValue a mapping value, kPairCheck a ":" that turns a sequence item
  // into a pair, kPairValue that pair's value.
  enum State { kEntry, kSep, kColon, kValue, kPairCheck, kPairValue };
  struct FlowFrame {
    Node* node;
    bool is_map;
    State state;
    size_t start_line;
    // Points into the sequence's children; it stays valid because nothing is added there until the
    // pair's value has been read.
    Node* pair;  // a single-pair mapping being read inside a sequence
  };
  std::vector<FlowFrame> stack;
  const auto open = [&](Node* n, const Props& props) -> Status {
    // Block frames and open flow collections share one depth limit.
    if (frames_.size() + stack.size() + 1 > static_cast<size_t>(kMaxDepth)) {
      return Fail(li_, "exceeded max depth of " + std::to_string(kMaxDepth));
    }
    const bool is_map = Cur() == '{';
    n->kind = is_map ? Kind::kMapping : Kind::kSequence;
    n->style |= kFlowStyle;
    n->line = static_cast<int>(props.any() ? props.line : li_) + 1;
    n->column = static_cast<int>(props.any() ? props.col : ci_) + 1;
    OV_RETURN_IF_ERROR(ApplyProps(*n, props, is_map ? kMapTag : kSeqTag));
    // The start line names the collection in error messages.
    stack.push_back({n, is_map, kEntry, li_, nullptr});
    ++ci_;
    return Ok();
  };
  // A node inside the collection: a nested collection is opened, a scalar read.
  const auto node = [&](Node* n) -> Status {
    Props props;
    if (Cur() == '&' || Cur() == '!') {
      OV_RETURN_IF_ERROR(ParseProperties(props, true));
      // Allows blanks, line breaks and comments between properties and content.
      OV_RETURN_IF_ERROR(SkipFlowSpace(stack.back().start_line, stack.back().is_map ? '}' : ']'));
    }
    if (Cur() == '[' || Cur() == '{') return open(n, props);
    return ParseFlowScalar(*n, props);
  };
  const auto null_node = [&](Node* n) {
    n->kind = Kind::kScalar;
    n->tag = kNullTag;
    n->line = static_cast<int>(li_) + 1;
    n->column = static_cast<int>(ci_) + 1;
  };
  // The value after "key:": null when the entry ends at once. The caller has already moved
  // its frame on, since reading the value may open a nested collection.
  const auto value = [&](Node* v, bool entry_ends) -> Status {
    if (!entry_ends) return node(v);
    null_node(v);
    return Ok();
  };
  OV_RETURN_IF_ERROR(open(target, target_props));
  while (!stack.empty()) {
    // node() may push onto stack and invalidate f, so every branch sets f.state before calling it.
    FlowFrame& f = stack.back();
    const char closing = f.is_map ? '}' : ']';
    OV_RETURN_IF_ERROR(SkipFlowSpace(f.start_line, closing));
    const char c = Cur();
    const bool at_end = c == closing;
    // Closes "[]", and also a collection after a trailing comma such as "[a,]".
    if (f.state == kEntry && at_end) {
      ++ci_;
      stack.pop_back();
      continue;
    }
    if (f.state == kSep) {
      if (at_end) {
        ++ci_;
        stack.pop_back();
      } else if (c == ',') {
        ++ci_;
        f.state = kEntry;
      } else {
        return Fail(li_, std::string("did not find expected ',' or '") + closing + "'");
      }
      continue;
    }
    if (f.is_map) {
      switch (f.state) {
        case kEntry: {
          // An empty entry, as in "{,}", fails.
          if (c == ',') return Fail(li_, "did not find expected node content");
          if (c == '[' || c == '{') {
            return Fail(li_, "collections as mapping keys are not supported");
          }
          f.node->children.emplace_back();
          f.state = kColon;
          Props props;
          if (c == '&' || c == '!') OV_RETURN_IF_ERROR(ParseProperties(props, true));
          OV_RETURN_IF_ERROR(ParseFlowScalar(f.node->children.back(), props));
          break;
        }
        case kColon:
          if (c == ':') {
            ++ci_;
            f.state = kValue;
          } else if (c == ',' || at_end) {
            f.node->children.emplace_back();
            null_node(&f.node->children.back());
            f.state = kSep;
          } else {
            return Fail(li_, std::string("did not find expected ',' or '") + closing + "'");
          }
          break;
        case kValue:
          f.node->children.emplace_back();
          f.state = kSep;
          // "{a: }" and "{a:,}" give null values.
          OV_RETURN_IF_ERROR(value(&f.node->children.back(), c == ',' || at_end));
          break;
        default:
          break;
      }
      continue;
    }
    switch (f.state) {
      case kEntry: {
        if (c == ',') return Fail(li_, "did not find expected node content");
        f.node->children.emplace_back();
        Node* item = &f.node->children.back();
        const bool nested = c == '[' || c == '{';
        // A nested collection cannot be a pair key, so only a scalar or alias item goes on to
        // check for ":".
        f.state = nested ? kSep : kPairCheck;
        OV_RETURN_IF_ERROR(node(item));  // may invalidate f
        break;
      }
      case kPairCheck:
        // E.g. "[a: 1, b]": the first item becomes a mapping holding one pair.
        if (c == ':') {
          // "[a: 1]": the item is a mapping of one pair.
          Node& item = f.node->children.back();
          // Reached when properties came before a collection, e.g. "[&x [a]: 1]".
          if (item.kind == Kind::kMapping || item.kind == Kind::kSequence) {
            return Fail(li_, "collections as mapping keys are not supported");
          }
          ++ci_;
          Node pair = Node::Mapping();
          pair.style = kFlowStyle;
          pair.line = item.line;
          pair.column = item.column;
          pair.children.push_back(std::move(item));
          pair.children.emplace_back();
          // The item is replaced by the pair in place, and f.pair points to it.
          item = std::move(pair);
          f.pair = &item;
          f.state = kPairValue;
        } else {
          f.state = kSep;
        }
        break;
      case kPairValue:
        f.state = kSep;
        OV_RETURN_IF_ERROR(value(&f.pair->children.back(), c == ',' || at_end));
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

// Each call uses a fresh Parser, so no state is carried between inputs.
Result<Node> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace ov::yaml
