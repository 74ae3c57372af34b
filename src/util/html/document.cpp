#include "util/html/document.h"

// The library's internal headers rather than its api.h (which redeclares their types): the
// parse hooks below read and set tree and token fields that api.h keeps opaque.
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>
#include <myhtml/token.h>
#include <myhtml/tree.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/html/document_mode.h"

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
// times slower than one on a tree that is reused. Idle trees are therefore kept for the next
// parse on any thread: a few for each core, as many pages as there are cores are parsed at once.
// Trees that held a large input are not kept, so a single huge page does not pin its memory.
// They are kept in one shared place, not per thread: the MinGW runtime may free a thread's
// thread-local storage before it destroys the objects in it, and a thread that ended holding
// idle trees crashed freeing them. Like the parser, the keeper is never destroyed.
constexpr size_t kIdleTreesPerCore = 4;
constexpr size_t kMaxKeptInput = 1 << 20;

class IdleTrees {
 public:
  TreePtr Take() {
    std::lock_guard lock(mu_);
    if (trees_.empty()) return nullptr;
    TreePtr tree = std::move(trees_.back());
    trees_.pop_back();
    return tree;
  }
  bool Full() {
    std::lock_guard lock(mu_);
    return trees_.size() >= capacity_;
  }
  // Keeps `tree` unless the keeper is full; a tree not kept is destroyed after the lock is left.
  void Keep(TreePtr& tree) {
    std::lock_guard lock(mu_);
    if (trees_.size() < capacity_) trees_.push_back(std::move(tree));
  }

 private:
  std::mutex mu_;
  std::vector<TreePtr> trees_;
  const size_t capacity_ = kIdleTreesPerCore * std::max(1u, std::thread::hardware_concurrency());
};

IdleTrees& Idle() {
  static IdleTrees* const idle = new IdleTrees;
  return *idle;
}

Result<TreePtr> AcquireTree() {
  if (TreePtr tree = Idle().Take()) return tree;
  myhtml_t* parser = Parser();
  if (parser == nullptr) return Error::Format("html: could not initialise the parser");
  TreePtr tree(myhtml_tree_create());
  if (!tree) return Error::Format("html: could not create a document tree");
  if (auto status = myhtml_tree_init(tree.get(), parser); status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not create a document tree: status {}", status);
  }
  return tree;
}

// What a parse knows before it starts, for the token hook below: the document mode, and how deep
// the tree may nest; and the deepest nesting the hook has seen.
struct ParseSettings {
  myhtml_tree_compat_mode mode = MyHTML_TREE_COMPAT_MODE_NO_QUIRKS;
  size_t max_depth = Document::kAnyDepth;  // open elements at once, the html element included
  size_t deepest = 0;
};

myhtml_tree_compat_mode CompatModeOf(DocumentMode mode) {
  switch (mode) {
    case DocumentMode::kQuirks:
      return MyHTML_TREE_COMPAT_MODE_QUIRKS;
    case DocumentMode::kLimitedQuirks:
      return MyHTML_TREE_COMPAT_MODE_LIMITED_QUIRKS;
    case DocumentMode::kNoQuirks:
      break;
  }
  return MyHTML_TREE_COMPAT_MODE_NO_QUIRKS;
}

// Runs before the tree builder takes each token (the parse is single-threaded, so the tree is
// up to date with every earlier token). It mends two faults of the parser:
// - The document mode: the parser keeps the doctype but picks the mode from its own reading of
//   it (an HTML 4.01 Transitional doctype without system identifier stays in no-quirks mode) and
//   sets quirks mode for any later doctype or doctype error. Once the initial insertion mode is
//   left, the mode worked out beforehand is put back before every token.
// - Character references in raw text: after a "</" that does not close a raw-text element
//   (style, script, xmp, iframe, noembed, noframes, noscript) the tokenizer marks the rest of
//   the element's text as one whose references are decoded. In the text insertion mode only
//   title and textarea hold such text.
// It also bounds the depth. The open elements are the path from the html element to the
// insertion point: once they pass the bound, the next token becomes a plaintext start tag, after
// which the tree builder has the rest of the page read as one text (until the tokenizer is in
// that state, every token is made one). So no more elements open, and the parse ends in time
// linear in what is left: the library's tree building slows with the square of the nesting.
void* BeforeToken(myhtml_tree_t* tree, myhtml_token_node_t* token, void* context) {
  auto* settings = static_cast<ParseSettings*>(context);
  settings->deepest = std::max(settings->deepest, static_cast<size_t>(tree->open_elements->length));
  if (settings->deepest > settings->max_depth) {
    if (tree->state != MyHTML_TOKENIZER_STATE_PLAINTEXT &&
        token->tag_id != MyHTML_TAG__END_OF_FILE) {
      token->tag_id = MyHTML_TAG_PLAINTEXT;
      token->type = MyHTML_TOKEN_TYPE_OPEN;
      token->attr_first = nullptr;
      token->attr_last = nullptr;
    }
    return context;
  }
  if (tree->insert_mode != MyHTML_INSERTION_MODE_INITIAL) tree->compat_mode = settings->mode;
  if (token->tag_id == MyHTML_TAG__TEXT && tree->insert_mode == MyHTML_INSERTION_MODE_TEXT &&
      (token->type & (MyHTML_TOKEN_TYPE_DATA | MyHTML_TOKEN_TYPE_RCDATA)) != 0) {
    myhtml_tree_node_t* current = myhtml_tree_current_node(tree);
    const myhtml_tag_id_t id =
        current != nullptr ? myhtml_node_tag_id(current) : myhtml_tag_id_t{MyHTML_TAG__UNDEF};
    if (id != MyHTML_TAG_TITLE && id != MyHTML_TAG_TEXTAREA) {
      token->type = static_cast<myhtml_token_type>(
          token->type & ~(MyHTML_TOKEN_TYPE_DATA | MyHTML_TOKEN_TYPE_RCDATA));
    }
  }
  return context;
}

// Prepares a clean tree for one parse: a browser parses with scripting on, so noscript's
// content is raw text; the token hook sees `settings`, which must outlive the parse.
void PrepareParse(myhtml_tree_t* tree, ParseSettings* settings) {
  tree->flags = static_cast<myhtml_tree_flags>(tree->flags | MyHTML_TREE_FLAGS_SCRIPT);
  myhtml_callback_before_token_done_set(tree, BeforeToken, settings);
}

void ReleaseTree(TreePtr tree, size_t input_size) {
  if (!tree || input_size > kMaxKeptInput || Idle().Full()) return;
  myhtml_callback_before_token_done_set(tree.get(), nullptr, nullptr);
  myhtml_tree_clean(tree.get());
  Idle().Keep(tree);
}

// The names of the standard tags, by id: the library's own lookup goes through the tree's tag
// table on every call, which cost a third of the rewriting walk.
// The library's table is static data, so this one is filled before main.
const std::array<std::string_view, MyHTML_TAG_LAST_ENTRY> kStandardTagNames = [] {
  std::array<std::string_view, MyHTML_TAG_LAST_ENTRY> table{};
  for (size_t id = 0; id < table.size(); ++id) {
    const myhtml_tag_context_t* tag = myhtml_tag_static_get_by_id(id);
    if (tag != nullptr && tag->name != nullptr) table[id] = {tag->name, tag->name_length};
  }
  return table;
}();

// A string of the library's, read in place (an absent one is empty).
std::string_view ViewOf(const mycore_string_t& text) {
  return text.data == nullptr ? std::string_view() : std::string_view(text.data, text.length);
}

std::string_view TagNameOf(myhtml_tree_node_t* node) {
  if (node->tag_id < MyHTML_TAG_LAST_ENTRY) return kStandardTagNames[node->tag_id];
  // A custom element's name, registered in its tree.
  size_t length = 0;
  const char* name = myhtml_tag_name_by_id(node->tree, node->tag_id, &length);
  return name == nullptr ? std::string_view() : std::string_view(name, length);
}

bool IsElementNode(myhtml_tree_node_t* node) {
  const myhtml_tag_id_t id = node->tag_id;
  return id != MyHTML_TAG__UNDEF && id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT &&
         id != MyHTML_TAG__DOCTYPE && id != MyHTML_TAG__END_OF_FILE;
}

// The serialisation is written straight into a buffer sized up front: the output is built
// from pieces of a few bytes each ("<", "tr", ">"), and std::string::append per piece cost
// about a third of the serialisation.
class Sink {
  static constexpr uint8_t kInText = 1;
  static constexpr uint8_t kInAttribute = 2;

 public:
  explicit Sink(size_t expected) { out_.resize(expected); }

  void Append(const char* data, size_t size) {
    if (out_.size() - used_ < size) out_.resize(std::max(out_.size() * 2, used_ + size));
    char* to = out_.data() + used_;
    if (size <= 16) {
      for (size_t i = 0; i < size; ++i) to[i] = data[i];
    } else {
      std::memcpy(to, data, size);
    }
    used_ += size;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }
  void Put(char c) {
    if (used_ == out_.size()) out_.resize(out_.size() * 2 + 1);
    out_[used_++] = c;
  }

  // Appends `text` escaped for a text node (`attribute` false) or a double-quoted attribute
  // value. Besides the standard escapes, a carriage return is written as a reference: the
  // parser would read a literal one as a line feed.
  void AppendEscaped(std::string_view text, bool attribute) {
    // Bytes that may need a reference, looked up per byte: most text needs none, and a table
    // test is cheaper than the switch below on every byte.
    static constexpr auto kSpecial = [] {
      std::array<uint8_t, 256> table{};
      for (unsigned char c : {'&', '\r', '\xC2'}) table[c] = kInText | kInAttribute;
      table['<'] = table['>'] = kInText;
      table['"'] = kInAttribute;
      return table;
    }();
    const uint8_t mask = attribute ? kInAttribute : kInText;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if ((kSpecial[bytes[i]] & mask) == 0) continue;
      const char c = text[i];
      std::string_view escape;
      switch (c) {
        case '&':
          escape = "&amp;";
          break;
        case '\r':
          escape = "&#13;";
          break;
        case '"':
          escape = "&quot;";
          break;
        case '<':
          escape = "&lt;";
          break;
        case '>':
          escape = "&gt;";
          break;
        default:  // '\xC2': U+00A0 is C2 A0 in UTF-8.
          if (i + 1 < text.size() && text[i + 1] == '\xA0') escape = "&nbsp;";
          break;
      }
      if (escape.empty()) continue;
      Append(text.data() + run, i - run);
      Append(escape);
      if (c == '\xC2') ++i;
      run = i + 1;
    }
    Append(text.data() + run, text.size() - run);
  }

  std::string Take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  std::string out_;
  size_t used_ = 0;
};

std::string_view NodeText(myhtml_tree_node_t* node) {
  if (node->token == nullptr || node->token->str.data == nullptr) return {};
  return std::string_view(node->token->str.data, node->token->str.length);
}

bool IsVoidElement(myhtml_tree_node_t* node) {
  if (node->ns != MyHTML_NAMESPACE_HTML) return false;
  switch (node->tag_id) {
    case MyHTML_TAG_AREA:
    case MyHTML_TAG_BASE:
    case MyHTML_TAG_BGSOUND:
    case MyHTML_TAG_BR:
    case MyHTML_TAG_COL:
    case MyHTML_TAG_EMBED:
    case MyHTML_TAG_FRAME:
    case MyHTML_TAG_HR:
    case MyHTML_TAG_IMG:
    case MyHTML_TAG_INPUT:
    case MyHTML_TAG_KEYGEN:
    case MyHTML_TAG_LINK:
    case MyHTML_TAG_META:
    case MyHTML_TAG_PARAM:
    case MyHTML_TAG_SOURCE:
    case MyHTML_TAG_TRACK:
    case MyHTML_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Text of these HTML elements is written as it is. Documents are parsed with scripting on, so
// noscript holds raw text too (the parser's own serialiser escapes it, which doubles every
// reference on the next parse).
bool HoldsRawText(myhtml_tree_node_t* parent) {
  if (parent == nullptr || parent->ns != MyHTML_NAMESPACE_HTML) return false;
  switch (parent->tag_id) {
    case MyHTML_TAG_STYLE:
    case MyHTML_TAG_SCRIPT:
    case MyHTML_TAG_XMP:
    case MyHTML_TAG_IFRAME:
    case MyHTML_TAG_NOEMBED:
    case MyHTML_TAG_NOFRAMES:
    case MyHTML_TAG_PLAINTEXT:
    case MyHTML_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

void AppendStartTag(Sink& sink, myhtml_tree_node_t* node) {
  sink.Put('<');
  sink.Append(TagNameOf(node));
  for (myhtml_tree_attr_t* attr = node->token ? node->token->attr_first : nullptr; attr != nullptr;
       attr = attr->next) {
    sink.Put(' ');
    const std::string_view key_view = ViewOf(attr->key);
    switch (attr->ns) {
      case MyHTML_NAMESPACE_XML:
        sink.Append("xml:");
        break;
      case MyHTML_NAMESPACE_XMLNS:
        if (key_view != "xmlns") sink.Append("xmlns:");
        break;
      case MyHTML_NAMESPACE_XLINK:
        sink.Append("xlink:");
        break;
      default:
        break;
    }
    sink.Append(key_view);
    sink.Append("=\"", 2);
    sink.AppendEscaped(ViewOf(attr->value), true);
    sink.Put('"');
  }
  sink.Put('>');
  // The parser drops a line feed right after these start tags; one that the text begins with
  // is kept by writing another.
  if (node->ns == MyHTML_NAMESPACE_HTML &&
      (node->tag_id == MyHTML_TAG_PRE || node->tag_id == MyHTML_TAG_TEXTAREA ||
       node->tag_id == MyHTML_TAG_LISTING)) {
    myhtml_tree_node_t* first = node->child;
    if (first != nullptr && first->tag_id == MyHTML_TAG__TEXT &&
        NodeText(first).starts_with('\n')) {
      sink.Put('\n');
    }
  }
}

void AppendEndTag(Sink& sink, myhtml_tree_node_t* node) {
  const myhtml_tag_id_t id = node->tag_id;
  if (id == MyHTML_TAG__TEXT || id == MyHTML_TAG__COMMENT || id == MyHTML_TAG__DOCTYPE ||
      IsVoidElement(node)) {
    return;
  }
  sink.Append("</", 2);
  sink.Append(TagNameOf(node));
  sink.Put('>');
}

// One node without its children. `doctype` is the doctype as the page wrote it, when known.
void AppendNode(Sink& sink, myhtml_tree_node_t* node, std::string_view doctype) {
  switch (node->tag_id) {
    case MyHTML_TAG__TEXT:
      if (HoldsRawText(node->parent)) {
        sink.Append(NodeText(node));
      } else {
        sink.AppendEscaped(NodeText(node), false);
      }
      return;
    case MyHTML_TAG__COMMENT:
      sink.Append("<!--", 4);
      sink.Append(NodeText(node));
      sink.Append("-->", 3);
      return;
    case MyHTML_TAG__DOCTYPE:
      // The standard serialisation keeps only the doctype's name, which can change the mode
      // the page is rendered in. The page's own doctype gives back the same doctype and mode.
      if (!doctype.empty()) {
        sink.Append(doctype);
      } else {
        myhtml_serialization_node_callback(
            node,
            [](const char* data, size_t size, void* context) -> mystatus_t {
              static_cast<Sink*>(context)->Append(data, size);
              return MyHTML_STATUS_OK;
            },
            &sink);
      }
      return;
    default:
      AppendStartTag(sink, node);
      return;
  }
}

}  // namespace

std::string_view Node::ElementName() const {
  if (node_ == nullptr || node_->ns != MyHTML_NAMESPACE_HTML || !IsElementNode(node_)) {
    return {};
  }
  return TagNameOf(node_);
}

bool Node::IsText() const { return node_ != nullptr && node_->tag_id == MyHTML_TAG__TEXT; }

namespace {

std::optional<std::string_view> AttributeOf(myhtml_tree_node_t* node, std::string_view name) {
  if (node->token == nullptr) return std::nullopt;
  for (myhtml_tree_attr_t* attr = node->token->attr_first; attr != nullptr; attr = attr->next) {
    if (ViewOf(attr->key) == name && !name.empty()) return ViewOf(attr->value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Node::Attribute(std::string_view name) const {
  if (node_ == nullptr) return std::nullopt;
  return AttributeOf(node_, name);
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

namespace {

// What ParseUnless looks for, and whether the parse has inserted it yet.
struct StopWatch {
  const ElementQuery* query = nullptr;
  bool seen = false;
};

void OnInsert(myhtml_tree_t*, myhtml_tree_node_t* node, void* context) {
  auto* watch = static_cast<StopWatch*>(context);
  if (watch->seen || !IsElementNode(node) || node->ns != MyHTML_NAMESPACE_HTML) return;
  if (TagNameOf(node) != watch->query->tag) return;
  if (AttributeOf(node, watch->query->name) == watch->query->value) watch->seen = true;
}

}  // namespace

struct Document::Tree {
  TreePtr tree;
  size_t input_size = 0;
  ParseSettings settings;
  std::string doctype;  // as the page wrote it, for the serialisation
  ~Tree() { ReleaseTree(std::move(tree), input_size); }
};

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<std::unique_ptr<Document::Tree>> Document::StartParse(std::string_view& html) {
  // A byte order mark is dropped before decoding. The parser would keep it as text, which
  // moves the doctype out of first place and the page into quirks mode.
  if (html.substr(0, 3) == "\xEF\xBB\xBF") html.remove_prefix(3);
  auto tree = AcquireTree();
  if (!tree) return tree.error();
  auto owned = std::make_unique<Tree>();
  owned->tree = std::move(*tree);
  owned->input_size = html.size();
  const DocumentStart start = DocumentStartOf(html);
  owned->settings.mode = CompatModeOf(start.mode);
  owned->doctype = std::string(start.doctype);
  PrepareParse(owned->tree.get(), &owned->settings);
  return owned;
}

namespace {

// How parsing a page within a depth ended.
struct Fed {
  mystatus_t status = MyHTML_STATUS_OK;
  bool too_deep = false;  // the tree nested deeper than allowed: the rest was read as text
};

// Parses `html` into `tree` (prepared with `settings`) within `max_depth`.
Fed Feed(myhtml_tree_t* tree, std::string_view html, ParseSettings& settings, size_t max_depth) {
  settings.max_depth = max_depth;
  Fed fed;
  fed.status = myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size());
  fed.too_deep = settings.deepest > max_depth;
  return fed;
}

}  // namespace

Result<Document> Document::Parse(std::string_view html) {
  auto owned = StartParse(html);
  if (!owned) return owned.error();
  mystatus_t status =
      myhtml_parse((*owned)->tree.get(), MyENCODING_UTF_8, html.data(), html.size());
  if (status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not parse document: status {}", status);
  }
  return Document(std::move(*owned));
}

Result<std::variant<Document, TooDeep>> Document::ParseWithin(std::string_view html,
                                                              size_t max_depth) {
  auto owned = StartParse(html);
  if (!owned) return owned.error();
  Tree& tree = **owned;
  const Fed fed = Feed(tree.tree.get(), html, tree.settings, max_depth);
  if (fed.status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not parse document: status {}", fed.status);
  }
  if (fed.too_deep) return TooDeep{tree.settings.deepest};
  return Document(std::move(*owned));
}

Result<std::variant<bool, TooDeep>> Document::FindsElementUpTo(std::string_view html, size_t from,
                                                               const ElementQuery& query,
                                                               size_t max_depth) {
  const size_t end = html.find('>', from);
  if (end == std::string_view::npos) return false;
  const std::string_view whole = html;
  auto started = StartParse(html);
  if (!started) return started.error();
  std::unique_ptr<Tree> owned = std::move(*started);
  // StartParse may have dropped a byte order mark in front.
  html = html.substr(0, end + 1 - (whole.size() - html.size()));
  myhtml_tree_t* tree = owned->tree.get();
  StopWatch watch{&query};
  myhtml_callback_tree_node_insert_set(tree, OnInsert, &watch);
  const Fed fed = Feed(tree, html, owned->settings, max_depth);
  myhtml_callback_tree_node_insert_set(tree, nullptr, nullptr);
  if (fed.status != MyHTML_STATUS_OK) {
    return Error::Format("html: could not parse document: status {}", fed.status);
  }
  if (fed.too_deep && !watch.seen) return TooDeep{owned->settings.deepest};
  return watch.seen;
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
  // A fragment is parsed in its document's mode.
  ParseSettings settings = tree_->settings;
  PrepareParse(fragment.get(), &settings);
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
  Sink sink(tree_->input_size + tree_->input_size / 8 + 1024);
  myhtml_tree_node_t* document = myhtml_tree_get_document(tree_->tree.get());
  if (document == nullptr) return Error::Format("html: could not serialise document: no tree");
  // Pre-order over the document's children, each element's end tag once its subtree is done;
  // iterative, so deep documents do not exhaust the stack.
  myhtml_tree_node_t* node = document->child;
  while (node != nullptr) {
    AppendNode(sink, node, tree_->doctype);
    if (node->child != nullptr && !IsVoidElement(node)) {
      node = node->child;
      continue;
    }
    while (node != nullptr && node != document) {
      AppendEndTag(sink, node);
      if (node->next != nullptr) {
        node = node->next;
        break;
      }
      node = node->parent;
    }
    if (node == document) break;
  }
  return sink.Take();
}

}  // namespace msup::html
