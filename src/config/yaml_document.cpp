#include "config/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <map>

namespace msup::config::yaml {
namespace {

// Owns a libyaml parser or event for its lifetime.
struct Parser {
  Parser() { initialized = yaml_parser_initialize(&parser) == 1; }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t parser{};
  bool initialized = false;
};

struct Event {
  ~Event() { yaml_event_delete(&event); }
  yaml_event_t event{};
};

std::string Text(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

Error ParseError(const yaml_parser_t& parser, std::string_view input) {
  std::string problem = parser.problem != nullptr ? parser.problem : "cannot parse the text";
  size_t line = parser.problem_mark.line;
  if (parser.error == YAML_READER_ERROR) {
    // The reader counts bytes, not lines.
    size_t offset = std::min(parser.problem_offset, input.size());
    line = static_cast<size_t>(std::count(input.begin(), input.begin() + offset, '\n'));
    if (problem.find("UTF-8") != std::string::npos ||
        problem.find("Unicode") != std::string::npos) {
      problem = "the text is not valid UTF-8 (" + problem + ")";
    }
  } else if (parser.context != nullptr) {
    problem = std::string(parser.context) + ": " + problem;
  }
  return Error::Format("yaml: line {}: {}", line + 1, problem);
}

// A collection being read, and the key of its pending entry when it is a mapping.
struct Open {
  Node* node;
  const Node* key;
  std::string anchor;
};

}  // namespace

bool Node::IsNull() const {
  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  return kind == Kind::kScalar && plain && tag.empty() &&
         std::find(kNull.begin(), kNull.end(), text) != kNull.end();
}

const Node& Document::root() const {
  static const Node kNullNode;
  return root_ != nullptr ? *root_ : kNullNode;
}

Result<Document> Document::Parse(std::string_view text) {
  Parser p;
  if (!p.initialized) return Error::Format("yaml: cannot start the reader");
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  Document document;
  std::vector<Open> open;
  std::map<std::string, const Node*, std::less<>> anchors;

  auto make = [&](Node::Kind kind, const yaml_mark_t& mark) {
    document.nodes_.push_back(std::make_unique<Node>());
    Node* node = document.nodes_.back().get();
    node->kind = kind;
    node->line = mark.line;
    return node;
  };
  // Puts a finished node (or the start of a collection) where it stands in its parent.
  auto attach = [&](const Node* node) {
    if (open.empty()) {
      document.root_ = node;
      return;
    }
    Open& parent = open.back();
    if (parent.node->kind == Node::Kind::kSequence) {
      parent.node->items.push_back(node);
    } else if (parent.key == nullptr) {
      parent.key = node;
    } else {
      parent.node->entries.emplace_back(parent.key, node);
      parent.key = nullptr;
    }
  };

  for (;;) {
    Event e;
    if (yaml_parser_parse(&p.parser, &e.event) != 1) return ParseError(p.parser, text);
    const yaml_event_t& event = e.event;
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return document;
      case YAML_ALIAS_EVENT: {
        auto found = anchors.find(Text(event.data.alias.anchor));
        if (found == anchors.end()) {
          return Error::Format("yaml: line {}: unknown anchor '{}' referenced",
                               event.start_mark.line + 1, Text(event.data.alias.anchor));
        }
        attach(found->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node* node = make(Node::Kind::kScalar, event.start_mark);
        const auto& scalar = event.data.scalar;
        node->tag = Text(scalar.tag);
        node->plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node->text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        if (scalar.anchor != nullptr) anchors[Text(scalar.anchor)] = node;
        attach(node);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        Node* node =
            make(sequence ? Node::Kind::kSequence : Node::Kind::kMapping, event.start_mark);
        node->tag = Text(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        attach(node);
        // The anchor names the collection once it is complete, so that no node contains itself.
        open.push_back(
            {node, nullptr,
             Text(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.back().anchor.empty()) anchors[open.back().anchor] = open.back().node;
        open.pop_back();
        break;
      default:  // stream and document start
        break;
    }
  }
}

}  // namespace msup::config::yaml
