#pragma once
// HTML5 documents: parse, walk, edit and serialise. The parser stays inside document.cpp;
// callers see only the opaque handles below.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

struct myhtml_tree_node;  // The parser's node; opaque here.

namespace msup::html {

// A handle to one node of a Document. Cheap to copy; valid while the document lives. A
// default-constructed handle is null, and every query on it answers "nothing".
class Node {
 public:
  Node() = default;

  explicit operator bool() const { return node_ != nullptr; }
  friend bool operator==(Node a, Node b) { return a.node_ == b.node_; }

  // True for an element in the HTML namespace whose (lower-case) tag name is `tag`.
  bool IsElement(std::string_view tag) const { return ElementName() == tag; }
  // The (lower-case) tag name of an element in the HTML namespace; empty for other nodes
  // (text, comments, the document, foreign elements). Valid while the document lives.
  std::string_view ElementName() const;
  // True for a text node.
  bool IsText() const;
  // The value of the attribute named `name` (names compare exactly), or nothing.
  std::optional<std::string_view> Attribute(std::string_view name) const;
  // The data of a text or comment node; empty for other nodes.
  std::string_view Text() const;

  Node Parent() const;
  Node FirstChild() const;
  Node NextSibling() const;

 private:
  friend class Document;
  explicit Node(myhtml_tree_node* node) : node_(node) {}
  myhtml_tree_node* node_ = nullptr;
};

// What a walk does after visiting a node.
enum class Visit { kChildren, kSkipChildren, kStop };

// Walks `root` and its descendants in pre-order (document order), calling `visit(Node)`, which
// returns a Visit. The visitor may append children or later siblings to the nodes it has been
// given; such nodes are visited when the walk reaches them. Iterative, so deep documents do not
// exhaust the stack. A template, so that the visitor is called directly on every node.
template <class Visitor>
void Walk(Node root, Visitor&& visit) {
  if (!root) return;
  Node node = root;
  for (;;) {
    const Visit next = visit(node);
    if (next == Visit::kStop) return;
    if (next == Visit::kChildren) {
      if (Node child = node.FirstChild()) {
        node = child;
        continue;
      }
    }
    // Next in pre-order outside the subtree of `node`; siblings are read only now, so nodes
    // appended during the visit are reached.
    for (;;) {
      if (node == root) return;
      if (Node sibling = node.NextSibling()) {
        node = sibling;
        break;
      }
      node = node.Parent();
      if (!node) return;
    }
  }
}

// All elements under `root` (itself included) with tag name `tag` whose attribute `name`
// equals `value`, in document order.
std::vector<Node> FindElements(Node root, std::string_view tag, std::string_view name,
                               std::string_view value);
// The first such element in document order, or a null node.
Node FindFirstElement(Node root, std::string_view tag, std::string_view name,
                      std::string_view value);

// An element to look for during a parse: an HTML element named `tag` whose attribute `name`
// equals `value`, as FindFirstElement compares them.
struct ElementQuery {
  std::string_view tag;
  std::string_view name;
  std::string_view value;
};

// A parse bounded in depth stopped: the tree nested `depth` elements (the html element is 1),
// more than the parse allowed.
struct TooDeep {
  size_t depth = 0;
};

// One parsed HTML document, owning all of its nodes. Not safe for concurrent use; may be moved
// between threads.
class Document {
 public:
  // No bound on the depth of a parse.
  static constexpr size_t kAnyDepth = std::numeric_limits<size_t>::max();

  // Parses UTF-8 `html` with the HTML5 algorithm (implied html, head and body included).
  static Result<Document> Parse(std::string_view html);
  // The same, unless the tree nests more than `max_depth` elements deep (the html element is
  // 1): the library's tree building slows with the square of the nesting, so the parse then
  // stops within a few kilobytes of the page of where it passed the limit, with the depth it
  // reached.
  static Result<std::variant<Document, TooDeep>> ParseWithin(std::string_view html,
                                                             size_t max_depth);
  // True when parsing `html` as Parse does, but only up to the first '>' at or after byte
  // `from` (as if the page ended there), inserts an element matching `query` into the tree;
  // false without parsing when no '>' follows. The parser builds the tree as it reads and never
  // takes such an element out again; a tag cut short at the end may still be inserted, but any of
  // its attribute values that the cut ends early ends with that '>'. So, for a `query.value`
  // that does not end with '>', FindFirstElement then finds a match in the document that Parse
  // builds from the whole page. When false, a match may still come later. The parse stops as
  // ParseWithin does when the tree nests deeper than `max_depth` before the match.
  static Result<std::variant<bool, TooDeep>> FindsElementUpTo(std::string_view html, size_t from,
                                                              const ElementQuery& query,
                                                              size_t max_depth = kAnyDepth);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node (parent of the doctype and the html element).
  Node Root() const;

  // Parses `html` as a fragment in the context of the element `context` and returns its
  // top-level nodes in order. They belong to this document but are not yet in its tree.
  Result<std::vector<Node>> ParseFragment(std::string_view html, Node context);

  // Makes `child` the last child of `parent`.
  Result<> AppendChild(Node parent, Node child);

  // Makes `text` the data of a text or comment node, or, for an element, replaces its children
  // with one text node holding `text`. A text or comment node is swapped for a new node in the
  // same place: the returned handle is the node now holding the text, and `node` is no longer
  // in the tree. Must not be given the node a Walk is visiting.
  Result<Node> SetText(Node node, std::string_view text);

  // The standard HTML serialisation of the whole document.
  Result<std::string> Serialize() const;

 private:
  struct Tree;
  explicit Document(std::unique_ptr<Tree> tree);
  // A tree ready to parse `html`, from which a leading byte order mark is dropped.
  static Result<std::unique_ptr<Tree>> StartParse(std::string_view& html);
  std::unique_ptr<Tree> tree_;
};

}  // namespace msup::html
