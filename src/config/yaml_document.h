#pragma once
// A YAML document as a tree of nodes, read by libyaml: the YAML 1.1 reader that PyYAML is built
// on and that the instance program's reader was ported from, so that config.yml means the same
// to this program and to the instance program. Scalars keep their text, their style and their
// explicit tag, from which yaml_values.h resolves the value kinds.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace msup::config::yaml {

struct Node {
  enum class Kind { kScalar, kSequence, kMapping };

  Kind kind = Kind::kScalar;
  // The explicit tag, resolved ("tag:yaml.org,2002:bool", or "!" for the non-specific one);
  // empty when the node has none.
  std::string tag;
  // A plain (unquoted, not block) scalar: without a tag, its text decides its type.
  bool plain = true;
  std::string text;
  std::vector<const Node*> items;                            // a sequence's items
  std::vector<std::pair<const Node*, const Node*>> entries;  // a mapping's keys and values
  size_t line = 0;                                           // where the node starts, from 0

  // An untagged plain scalar that YAML reads as null: empty, "~", "null", "Null" or "NULL".
  bool IsNull() const;
  bool IsScalar() const { return kind == Kind::kScalar && !IsNull(); }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMap() const { return kind == Kind::kMapping; }
};

class Document {
 public:
  // The first document of the text; what follows it is not read. A syntax error, or a text that
  // is not UTF-8, fails with "yaml: line N: <problem>".
  static Result<Document> Parse(std::string_view text);

  // False when the text holds no document at all (empty, or comments only).
  bool exists() const { return root_ != nullptr; }
  // The document's top node; a null node when there is none. An alias is the node it names.
  const Node& root() const;

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

}  // namespace msup::config::yaml
