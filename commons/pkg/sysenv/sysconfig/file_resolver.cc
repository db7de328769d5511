/*
 * Serves configuration keys from a YAML file kept as a parsed tree, and edits and saves that tree.
 * Init loads the file, or an empty document when there is none. GetValue walks the tree by dotted
 * key, while Lookup answers from a flat index that RebuildIndex refills after every change. The
 * tree and index are guarded by a shared_mutex passed in by the owner: GetValue and Save take it
 * shared, and Init, SetValue and Delete take it exclusive. Save encodes the tree and writes it
 * atomically with the file's current permissions, only when it differs from the disk.
 * NoopFileHandler answers as if no file existed.
 */
#include "commons/pkg/sysenv/sysconfig/file_resolver.h"

#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/sysenv/sysconfig/fileio.h"
#include "commons/pkg/utils/atomic_write.h"
#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/yaml/edit.h"
#include "commons/pkg/yaml/encode.h"
#include "commons/pkg/yaml/parse.h"

namespace ov::sysconfig {
namespace {

using yaml::Kind;
using yaml::Node;

// A root whose only child is an untagged empty mapping: a missing or empty file. It is
// never written back.
Node EmptyRoot() {
  // The mapping's empty tag is what Save checks to recognise this document and skip writing it.
  Node root(Kind::kDocument);
  root.children.push_back(Node::Mapping(""));
  return root;
}

Error UnexpectedNodeKind(std::string_view key, Kind expected, Kind actual) {
  return Error(Sprintf("unexpected node kind at key '%s'. expected '%v' but found '%v'", key,
                       yaml::KindName(expected), yaml::KindName(actual)));
}

// The error names only the part of the key the walk reached (JoinKey up to r.depth). Any status
// not listed, a missing key among them, becomes a ConfigKeyNotFoundError, so callers can branch on
// it.
Error WalkError(const yaml::PathResult& r, std::span<const std::string_view> segments) {
  std::string walked = yaml::JoinKey(segments, r.depth);
  switch (r.status) {
    case yaml::PathStatus::kKeyNotScalar:
      return UnexpectedNodeKind(walked, Kind::kScalar, r.kind);
    case yaml::PathStatus::kNoValueNode:
      return Error("key '" + walked + "' found but has no matching content node");
    case yaml::PathStatus::kNotMapping:
      return UnexpectedNodeKind(walked, Kind::kMapping, r.kind);
    default:
      return ConfigKeyNotFoundError(walked);
  }
}

// The value of a scalar by its tag.
Result<Value> ScalarValue(const Node& node, std::string_view key) {
  // The tag, not the text, chooses the type: an int-tagged "10" becomes an int64, while an
  // untagged "10" stays text. A text that fails to parse under its tag returns that error, so the
  // key gets no answer.
  if (!node.IsScalar()) return Unexpected(UnexpectedNodeKind(key, Kind::kScalar, node.kind));
  if (node.tag == yaml::kBoolTag) {
    OV_ASSIGN_OR_RETURN(bool b, ParseBool(node.value));
    return Value(b);
  }
  if (node.tag == yaml::kIntTag) {
    OV_ASSIGN_OR_RETURN(int64_t i, ParseInt(node.value, 10, 64));
    return Value(i);
  }
  if (node.tag == yaml::kFloatTag) {
    OV_ASSIGN_OR_RETURN(double d, ParseFloat(node.value, 64));
    return Value(d);
  }
  // A null-tagged scalar gives a Value with no content, not an error.
  if (node.tag == yaml::kNullTag) return Value();
  return Value(node.value);
}

// Only sequences of scalars are accepted. Each item is read under a name such as "key[2]", and the
// first item that is a mapping or sequence fails the whole value.
Result<Value> SequenceValue(const Node& node, std::string_view key) {
  if (!node.IsSequence()) return Unexpected(UnexpectedNodeKind(key, Kind::kSequence, node.kind));
  Value::List list;
  list.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    OV_ASSIGN_OR_RETURN(Value item, ScalarValue(node.children[i], Sprintf("%s[%d]", key, i)));
    list.push_back(std::move(item));
  }
  return Value(std::move(list));
}

// The answer for the value node of `key`: a value, or the reason there is none.
Result<Value> NodeValue(const Node& node, std::string_view key) {
  // A mapping is never an answer, so a key that names a section yields only this error text.
  if (node.IsScalar()) return ScalarValue(node, key);
  if (node.IsSequence()) return SequenceValue(node, key);
  return Unexpected(
      Sprintf("key '%s' resolved as unexpected node kind: %s", key, yaml::KindName(node.kind)));
}

// An answer without a value from the "none" source, with the reason carried in details.
ConfigValue None(std::string details) {
  return ConfigValue{Value(), std::string(kSourceNone), std::move(details)};
}

// Lists are classified through their plain-text rendering.
TextForm FormOf(const Value& v) {
  if (const std::string* s = v.AsString()) return ClassifyText(*s);
  if (v.AsList() != nullptr) return ClassifyText(PlainText(v));
  return TextForm{.known = true};  // numbers, truth values and no value are never encrypted
}

// Overwrites `node` in place, so it keeps its position in the file. An absent value empties a
// sequence but turns any other node into a null scalar. List items are built aside and swapped in
// only when all of them succeed, so a nested list or table fails before the node is changed.
Status SetNode(Node& node, const Value& value) {
  if (value.IsAbsent()) {
    if (node.IsSequence()) {
      yaml::SetEmptySequence(node);
    } else {
      yaml::SetNullScalar(node);
    }
  } else if (const bool* b = value.AsBool()) {
    yaml::SetTypedScalar(node, *b ? "true" : "false", yaml::kBoolTag);
  } else if (value.AsInt() != nullptr) {
    yaml::SetTypedScalar(node, PlainText(value), yaml::kIntTag);
  } else if (value.AsFloat() != nullptr) {
    yaml::SetTypedScalar(node, PlainText(value), yaml::kFloatTag);
  } else if (const std::string* s = value.AsString()) {
    yaml::SetStringScalar(node, *s);
  } else if (const Value::List* list = value.AsList()) {
    std::vector<Node> items;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Value& element = (*list)[i];
      Node item = Node::Scalar("");
      if (element.AsList() != nullptr || element.AsTable() != nullptr) {
        return Unexpected(Sprintf("could not set slice at index %d to value '%v': %v", i,
                                  PlainText(element, true),
                                  Sprintf("unsupported value type: %s (value: %v)",
                                          element.KindName(), PlainText(element, true))));
      }
      OV_RETURN_IF_ERROR(SetNode(item, element));
      items.push_back(std::move(item));
    }
    // The node is first made an empty sequence so its kind changes, then the built items become
    // its children.
    yaml::SetEmptySequence(node);
    node.children = std::move(items);
  } else {
    return Unexpected(Sprintf("unsupported value type: %s (value: %v)", value.KindName(),
                              PlainText(value, true)));
  }
  return Ok();
}

}  // namespace

ConfigFileResolver::ConfigFileResolver(std::shared_ptr<std::shared_mutex> lock, std::string path,
                                       std::shared_ptr<log::Logger> logger,
                                       osutil::AtomicWriteHooks hooks)
    : lock_(std::move(lock)),
      path_(std::move(path)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)) {}

ConfigFileResolver::~ConfigFileResolver() = default;

// The file is read and parsed before the lock is taken; the tree is swapped in and the index
// rebuilt under the exclusive lock, so readers never see half a load. A read or parse error
// returns early and leaves the previous tree and index untouched. A parse with no document gets
// the empty root.
Status ConfigFileResolver::Init(const Context& ctx) {
  Node root;
  if (osutil::Exists(path_)) {
    logger_->Debugfc(ctx, "Resolved system configuration file path: %s", path_);
    OV_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path_));
    OV_ASSIGN_OR_RETURN(root, yaml::Parse(text));
    if (root.children.empty()) root = EmptyRoot();
  } else {
    root = EmptyRoot();
    logger_->Infofc(ctx, "File does not exist: %s, file will be read when created", path_);
  }
  std::unique_lock lock(*lock_);
  root_ = std::move(root);
  RebuildIndex();
  return Ok();
}

ConfigValue ConfigFileResolver::GetValue(std::string_view key) const {
  std::shared_lock lock(*lock_);
  return GetValueLocked(key);
}

ConfigValue ConfigFileResolver::GetValueLocked(std::string_view key) const {
  // Before Init there is no tree at all, which is reported differently from an empty file.
  if (!root_) return None("File content not loaded");
  if (root_->children.empty()) return None("empty file - no content found");
  auto segments = yaml::SplitKey(key);
  // FindPath takes a mutable tree for its callers that edit; it changes nothing.
  Node& top = const_cast<Node&>(root_->children.front());
  yaml::PathResult found = yaml::FindPath(top, segments);
  if (found.status != yaml::PathStatus::kFound) return None(WalkError(found, segments).message());
  Result<Value> value = NodeValue(*found.node, key);
  if (!value) return None(value.error().message());
  // For a file answer, the details hold the key itself.
  return ConfigValue{std::move(*value), std::string(kSourceFile), std::string(key)};
}

// Answers from the index without walking the tree and without taking the lock. The returned
// pointer points into index_, which every Init, SetValue and Delete clears and refills. A key that
// is not indexed gives an empty Answer.
Answer ConfigFileResolver::Lookup(std::string_view key, ConfigValue&) const {
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  return {&it->second.value, it->second.form};
}

// Makes the flat table of every answer the tree gives: exactly the keys for which a walk
// (GetValueLocked) finds a scalar or a sequence that reads without error. The walk scans
// every node's children two by two as key and value, takes the first of duplicate keys,
// and fails at the first key node that is not a scalar, so nothing after such a node is
// reachable; a key text with a "." in it can never be named by a dotted key.
void ConfigFileResolver::RebuildIndex() {
  index_.clear();
  if (!root_ || root_->children.empty()) return;
  struct Frame {
    const Node* node;
    std::size_t next = 0;
    std::size_t path_len = 0;
    std::unordered_set<std::string_view> seen;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&root_->children.front(), 0, 0, {}});
  std::string path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& children = frame.node->children;
    // A frame ends when fewer than two children remain, so an odd trailing key is ignored, or at
    // the first non-scalar key, where the walk would also stop.
    if (frame.next + 1 >= children.size() || !children[frame.next].IsScalar()) {
      stack.pop_back();
      continue;
    }
    const Node& key = children[frame.next];
    const Node& value = children[frame.next + 1];
    frame.next += 2;
    // The first of duplicate keys wins. `seen` holds views into the tree's key strings, which stay
    // valid because the tree is not changed during the rebuild.
    if (!frame.seen.insert(key.value).second) continue;
    if (key.value.find('.') != std::string::npos) continue;
    path.resize(frame.path_len);
    // A frame's path_len is its parent key's path length, so key "b" under "a" gives "a.b", and
    // top-level keys get no leading dot.
    if (stack.size() > 1) path.push_back('.');
    path.append(key.value);
    if (value.IsScalar() || value.IsSequence()) {
      // A value that fails to read, such as a bad int text or a nested sequence, is left out, just
      // as GetValue gives it no answer.
      if (Result<Value> v = NodeValue(value, path)) {
        TextForm form = FormOf(*v);
        index_.emplace(path, Entry{ConfigValue{std::move(*v), std::string(kSourceFile), path}, form});
      }
    }
    if (!value.children.empty()) {
      const std::size_t len = path.size();
      // Children are pushed onto the stack, so a whole subtree is indexed before the parent's next
      // pair.
      stack.push_back(Frame{&value, 0, len, {}});  // `frame` is not used after this
    }
  }
}

// Unlike the index, this keeps dotted key texts and later duplicates; the set then sorts and
// deduplicates them, so file order affects only the order of the warnings.
std::vector<std::string> ConfigFileResolver::AllKeys() const {
  std::set<std::string> keys;
  if (!root_ || root_->children.empty()) return {};
  struct Item {
    const Node* node;
    std::string key;
  };
  std::vector<Item> stack{{&root_->children.front(), ""}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const Node& node = *item.node;
    if (node.IsScalar() || node.IsSequence()) {
      keys.insert(std::move(item.key));
    } else if (node.IsMapping()) {
      // Pushed in reverse so that entries are visited in file order.
      for (std::size_t i = node.children.size() / 2 * 2; i >= 2; i -= 2) {
        const Node& k = node.children[i - 2];
        std::string key = item.key.empty() ? k.value : item.key + "." + k.value;
        stack.push_back({&node.children[i - 1], std::move(key)});
      }
    } else {
      logger_->Warningfc(Background(),
                         "Unexpected node kind in config file while collecting config keys: %s, "
                         "ignoring.",
                         yaml::KindName(node.kind));
    }
  }
  return {keys.begin(), keys.end()};
}

// The index is rebuilt only on success; a failure returns the error prefixed with the key.
Status ConfigFileResolver::SetValue(std::string_view key, const Value& value) {
  std::unique_lock lock(*lock_);
  Status st = SetValueLocked(key, value);
  if (!st) {
    return Unexpected(Sprintf("could not set value for key '%s': %v", key, st.error()));
  }
  RebuildIndex();
  return Ok();
}

Status ConfigFileResolver::SetValueLocked(std::string_view key, const Value& value) {
  // With no tree, or a tree with no document, the empty root is installed so the path can be
  // created in it.
  if (!root_ || root_->children.empty()) root_ = EmptyRoot();
  auto segments = yaml::SplitKey(key);
  yaml::PathResult found = yaml::FindOrCreatePath(root_->children.front(), segments);
  if (found.status != yaml::PathStatus::kFound) return Unexpected(WalkError(found, segments));
  return SetNode(*found.node, value);
}

Status ConfigFileResolver::Delete(std::string_view key) {
  std::unique_lock lock(*lock_);
  // With no tree, or a tree other than exactly one document, nothing is removed and the call
  // succeeds. A key that is absent also succeeds; only a non-scalar key node on the path fails.
  if (!root_ || root_->children.size() != 1) return Ok();
  auto segments = yaml::SplitKey(key);
  yaml::PathResult removed = yaml::RemovePath(root_->children.front(), segments);
  if (removed.status == yaml::PathStatus::kKeyNotScalar) {
    return Unexpected(WalkError(removed, segments));
  }
  RebuildIndex();
  return Ok();
}

// Only reads the tree, hence the shared lock. A document whose only child has an empty tag, as the
// empty root has, is never written. Permissions and current content come from the existing file,
// and the write happens only when the normalized texts differ, so an unchanged configuration
// leaves the file alone.
Status ConfigFileResolver::Save(const Context& ctx) {
  std::shared_lock lock(*lock_);
  if (!root_ || (root_->children.size() == 1 && root_->children.front().tag.empty())) {
    return Ok();  // the empty document is never written
  }
  OV_ASSIGN_OR_RETURN(std::string text, yaml::Encode(*root_, 4));
  OV_ASSIGN_OR_RETURN(mode_t perm, FilePermissions(path_));
  OV_ASSIGN_OR_RETURN(std::string on_disk, ReadWholeFile(path_));
  if (yaml::NormalizedEqual(text, on_disk)) return Ok();
  AtomicWriteLoggerAdapter adapter(logger_);
  return osutil::AtomicWriteFileHelper(&adapter, hooks_).WriteFile(ctx, path_, text, perm);
}

// Every read gives no value and every write fails with "file does not exist".
ConfigValue NoopFileHandler::GetValue(std::string_view) const {
  return None("file does not exist");
}

Status NoopFileHandler::Save(const Context&) { return Unexpected("file does not exist"); }

Status NoopFileHandler::SetValue(std::string_view, const Value&) {
  return Unexpected("file does not exist");
}

}  // namespace ov::sysconfig
