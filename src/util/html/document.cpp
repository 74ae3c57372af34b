#include "util/html/document.h"

#include <myhtml/api.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace msup::html {
namespace {

// In single-threaded mode the parser object holds, once initialised, nothing but dispatch
// tables and a sentinel node: all parse state lives in a tree. One shared instance is therefore
// only read, and a tree made from it can be parsed, edited and destroyed on any thread. It is
// never destroyed, so no tree can outlive it.
myhtml_t* Parser() {
  static myhtml_t* const parser = []() -> myhtml_t* {
    myhtml_t* p = myhtml_create();
    if (p == nullptr) return nullptr;
    if (myhtml_init(p, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
      myhtml_destroy(p);
      return nullptr;
    }
    return p;
  }();
  return parser;
}

struct TreeDeleter {
  void operator()(myhtml_tree_t* tree) const { myhtml_tree_destroy(tree); }
};
using TreePtr = std::unique_ptr<myhtml_tree_t, TreeDeleter>;

// A fresh tree grows its memory pools during its first parse, which makes a parse about five
// times slower than one on a tree that is reused. Each thread therefore keeps a few idle trees.
// Trees that held a large input are not kept, so a single huge page does not pin its memory.
constexpr size_t kMaxIdleTrees = 4;
constexpr size_t kMaxKeptInput = 1 << 20;

thread_local std::vector<TreePtr> idle_trees;

Result<TreePtr> AcquireTree() {
  if (!idle_trees.empty()) {
    TreePtr tree = std::move(idle_trees.back());
    idle_trees.pop_back();
    return tree;
  }
  myhtml_t* parser = Parser();
  if (parser == nullptr) return Error::Format("html: could not initialise the parser");
  TreePtr tree(myhtml_tree_create());
  if (!tree) return Error::Format("html: could not create a document tree");
  if (auto status = myhtml_tree_init(tree.get(), parser); status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not create a document tree: status {}", status);
  }
  return tree;
}

void ReleaseTree(TreePtr tree, size_t input_size) {
  if (!tree || input_size > kMaxKeptInput || idle_trees.size() >= kMaxIdleTrees) return;
  myhtml_tree_clean(tree.get());
  idle_trees.push_back(std::move(tree));
}

std::string_view TagNameOf(myhtml_tree_node_t* node) {
  size_t length = 0;
  const char* name =
      myhtml_tag_name_by_id(myhtml_node_tree(node), myhtml_node_tag_id(node), &length);
  return name == nullptr ? std::string_view() : std::string_view(name, length);
}

bool IsElementNode(myhtml_tree_node_t* node) {
  myhtml_tag_id_t id = myhtml_node_tag_id(node);
  return id != MyHTML_TAG__UNDEF && id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT &&
         id != MyHTML_TAG__DOCTYPE && id != MyHTML_TAG__END_OF_FILE;
}

// The serialiser hands over its output in pieces of a few bytes each ("<", "tr", ">"), about
// one for every five bytes of output; std::string::append per piece cost about a third of the
// serialisation. The sink copies into space sized up front instead.
struct Sink {
  std::string out;
  size_t used = 0;
};

mystatus_t AppendToSink(const char* data, size_t size, void* context) {
  auto* sink = static_cast<Sink*>(context);
  if (sink->out.size() - sink->used < size) {
    sink->out.resize(std::max(sink->out.size() * 2, sink->used + size));
  }
  char* to = sink->out.data() + sink->used;
  if (size <= 16) {
    for (size_t i = 0; i < size; ++i) to[i] = data[i];
  } else {
    std::memcpy(to, data, size);
  }
  sink->used += size;
  return MyHTML_STATUS_OK;
}

}  // namespace

std::string_view Node::ElementName() const {
  if (node_ == nullptr || !IsElementNode(node_) ||
      myhtml_node_namespace(node_) != MyHTML_NAMESPACE_HTML) {
    return {};
  }
  return TagNameOf(node_);
}

bool Node::IsText() const {
  return node_ != nullptr && myhtml_node_tag_id(node_) == MyHTML_TAG__TEXT;
}

std::optional<std::string_view> Node::Attribute(std::string_view name) const {
  if (node_ == nullptr) return std::nullopt;
  for (myhtml_tree_attr_t* attr = myhtml_node_attribute_first(node_); attr != nullptr;
       attr = myhtml_attribute_next(attr)) {
    size_t key_length = 0;
    const char* key = myhtml_attribute_key(attr, &key_length);
    if (key == nullptr || std::string_view(key, key_length) != name) continue;
    size_t value_length = 0;
    const char* value = myhtml_attribute_value(attr, &value_length);
    return value == nullptr ? std::string_view() : std::string_view(value, value_length);
  }
  return std::nullopt;
}

std::string_view Node::Text() const {
  if (node_ == nullptr) return {};
  myhtml_tag_id_t id = myhtml_node_tag_id(node_);
  if (id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT) return {};
  size_t length = 0;
  const char* text = myhtml_node_text(node_, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, length);
}

Node Node::Parent() const { return Node(node_ ? myhtml_node_parent(node_) : nullptr); }
Node Node::FirstChild() const { return Node(node_ ? myhtml_node_child(node_) : nullptr); }
Node Node::NextSibling() const { return Node(node_ ? myhtml_node_next(node_) : nullptr); }

void Walk(Node root, const std::function<Visit(Node)>& visit) {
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

std::vector<Node> FindElements(Node root, std::string_view tag, std::string_view name,
                               std::string_view value) {
  std::vector<Node> found;
  Walk(root, [&](Node node) {
    if (node.IsElement(tag) && node.Attribute(name) == value) found.push_back(node);
    return Visit::kChildren;
  });
  return found;
}

Node FindFirstElement(Node root, std::string_view tag, std::string_view name,
                      std::string_view value) {
  Node found;
  Walk(root, [&](Node node) {
    if (node.IsElement(tag) && node.Attribute(name) == value) {
      found = node;
      return Visit::kStop;
    }
    return Visit::kChildren;
  });
  return found;
}

struct Document::Tree {
  TreePtr tree;
  size_t input_size = 0;
  ~Tree() { ReleaseTree(std::move(tree), input_size); }
};

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::Parse(std::string_view html) {
  auto tree = AcquireTree();
  if (!tree) return tree.error();
  auto owned = std::make_unique<Tree>();
  owned->tree = std::move(*tree);
  owned->input_size = html.size();
  mystatus_t status = myhtml_parse(owned->tree.get(), MyENCODING_UTF_8, html.data(), html.size());
  if (status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not parse document: status {}", status);
  }
  return Document(std::move(owned));
}

Node Document::Root() const { return Node(myhtml_tree_get_document(tree_->tree.get())); }

Result<std::vector<Node>> Document::ParseFragment(std::string_view html, Node context) {
  if (!context || !IsElementNode(context.node_)) {
    return Error::Format("html: a fragment needs an element as its context");
  }
  myhtml_tag_id_t context_tag = myhtml_node_tag_id(context.node_);
  // Ids past the standard ones name custom elements, registered per tree; for parsing they
  // behave like any ordinary element.
  if (context_tag >= MyHTML_TAG_LAST_ENTRY) context_tag = MyHTML_TAG_DIV;
  auto fragment_tree = AcquireTree();
  if (!fragment_tree) return fragment_tree.error();
  TreePtr fragment = std::move(*fragment_tree);
  mystatus_t status =
      myhtml_parse_fragment(fragment.get(), MyENCODING_UTF_8, html.data(), html.size(), context_tag,
                            myhtml_node_namespace(context.node_));
  if (status != MyHTML_STATUS_OK) {
    ReleaseTree(std::move(fragment), html.size());
    return Error::Format("html: could not parse fragment: status {}", status);
  }
  // The fragment's top-level nodes are the children of a synthetic html root. They are copied
  // into this document's tree, so the fragment's tree can be reused at once.
  std::vector<Node> nodes;
  myhtml_tree_node_t* root = myhtml_tree_get_node_html(fragment.get());
  for (myhtml_tree_node_t* child = root ? myhtml_node_child(root) : nullptr; child != nullptr;
       child = myhtml_node_next(child)) {
    myhtml_tree_node_t* copy = myhtml_node_clone_deep(tree_->tree.get(), child);
    if (copy == nullptr) {
      ReleaseTree(std::move(fragment), html.size());
      return Error::Format("html: could not copy fragment node");
    }
    nodes.push_back(Node(copy));
  }
  ReleaseTree(std::move(fragment), html.size());
  return nodes;
}

Result<> Document::AppendChild(Node parent, Node child) {
  if (!parent || !child) return Error::Format("html: cannot append a null node");
  if (myhtml_node_append_child(parent.node_, child.node_) == nullptr) {
    return Error::Format("html: could not append node");
  }
  return Ok();
}

Result<Node> Document::SetText(Node node, std::string_view text) {
  if (!node) return Error::Format("html: cannot set the text of a null node");
  myhtml_tree_node_t* target = node.node_;
  const myhtml_tag_id_t id = myhtml_node_tag_id(target);
  const bool element = IsElementNode(target);
  if (!element && id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT) {
    return Error::Format("html: node holds no text");
  }
  // The text goes into a new node rather than into the old node's string: myhtml replaces a
  // string by freeing it into a cache whose later searches made a page with many names about
  // a tenth slower. Unlinked nodes stay in the tree's memory pool until the tree is cleaned.
  myhtml_tree_node_t* replacement = myhtml_node_create(
      tree_->tree.get(), element ? myhtml_tag_id_t{MyHTML_TAG__TEXT} : id, MyHTML_NAMESPACE_HTML);
  if (replacement == nullptr) return Error::Format("html: could not create text node");
  if (myhtml_node_text_set(replacement, text.data(), text.size(), MyENCODING_UTF_8) == nullptr) {
    return Error::Format("html: could not set text");
  }
  if (element) {
    while (myhtml_tree_node_t* child = myhtml_node_child(target)) myhtml_node_remove(child);
    myhtml_node_append_child(target, replacement);
  } else {
    myhtml_node_insert_before(target, replacement);
    myhtml_node_remove(target);
  }
  return Node(replacement);
}

Result<std::string> Document::Serialize() const {
  Sink sink;
  sink.out.resize(tree_->input_size + tree_->input_size / 8 + 1024);
  mystatus_t status = myhtml_serialization_tree_callback(
      myhtml_tree_get_document(tree_->tree.get()), AppendToSink, &sink);
  if (status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not serialise document: status {}", status);
  }
  sink.out.resize(sink.used);
  return std::move(sink.out);
}

}  // namespace msup::html
