#include "commons/pkg/yaml/node.h"

#include <utility>

namespace ov::yaml {

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kDocument:
      return "Document";
    case Kind::kSequence:
      return "Sequence";
    case Kind::kMapping:
      return "Mapping";
    case Kind::kScalar:
      return "Scalar";
    case Kind::kAlias:
      return "Alias";
  }
  return "Unknown:" + std::to_string(static_cast<uint32_t>(kind));
}

Node Node::ShallowCopy(const Node& from) {
  Node n(from.kind);
  n.style = from.style;
  n.tag = from.tag;
  n.value = from.value;
  n.anchor = from.anchor;
  n.head_comment = from.head_comment;
  n.line_comment = from.line_comment;
  n.foot_comment = from.foot_comment;
  n.line = from.line;
  n.column = from.column;
  return n;
}

Node::Node(const Node& other) : Node(ShallowCopy(other)) {
  // Breadth by breadth with a work list: a deep tree must not exhaust the stack.
  std::vector<std::pair<const Node*, Node*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    to->children.reserve(from->children.size());
    for (const Node& c : from->children) to->children.push_back(ShallowCopy(c));
    // `to->children` does not grow any more, so the pointers stay valid.
    for (size_t i = 0; i < from->children.size(); ++i) {
      if (!from->children[i].children.empty()) {
        work.emplace_back(&from->children[i], &to->children[i]);
      }
    }
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Node::~Node() {
  if (children.empty()) return;
  // Plain recursion is the fast way for the shallow trees of real files; below a bounded
  // depth the subtree is flattened so that no node is destroyed with children of its
  // own, and a deep tree cannot exhaust the stack.
  constexpr int kRecursionLimit = 64;
  thread_local int depth = 0;
  if (depth < kRecursionLimit) {
    ++depth;
    children.clear();
    --depth;
    return;
  }
  std::vector<Node> pending = std::move(children);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (Node& c : n.children) pending.push_back(std::move(c));
    n.children.clear();
  }
}

Node Node::Scalar(std::string text, std::string_view tag, Style style) {
  Node n(Kind::kScalar);
  n.value = std::move(text);
  n.tag = tag;
  n.style = style;
  return n;
}

Node Node::Mapping(std::string_view tag) {
  Node n(Kind::kMapping);
  n.tag = tag;
  return n;
}

Node Node::Sequence(std::string_view tag) {
  Node n(Kind::kSequence);
  n.tag = tag;
  return n;
}

const Node* Node::Get(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    if (children[i].kind == Kind::kScalar && children[i].value == key) return &children[i + 1];
  }
  return nullptr;
}

Node* Node::Get(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node&>(*this).Get(key));
}

}  // namespace ov::yaml
