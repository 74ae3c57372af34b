#include "store/record_format.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/text.h"

namespace msup::store {

using nlohmann::ordered_json;

std::string EncodeRecord(const ordered_json& value) {
  std::string dumped = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // In JSON text the bytes <, > and & can only occur inside strings, so replacing them in the
  // dump is exact.
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Result<ordered_json> DecodeRecord(std::istream& in) {
  ordered_json value;
  try {
    // The stream operator parses one value without requiring the end of input after it.
    in >> value;
  } catch (const ordered_json::exception& e) {
    return Error::Format("{}", e.what());
  }
  return value;
}

Result<ordered_json> DecodeRecord(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  return DecodeRecord(in);
}

const ordered_json* FindMember(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (textutil::EqualFold(name, key)) found = &value;
  }
  return found;
}

ordered_json* FindMember(ordered_json& object, std::string_view key) {
  return const_cast<ordered_json*>(FindMember(static_cast<const ordered_json&>(object), key));
}

void SetMember(ordered_json& object, std::string_view key, ordered_json value) {
  if (ordered_json* member = FindMember(object, key)) {
    *member = std::move(value);
    return;
  }
  object[std::string(key)] = std::move(value);
}

}  // namespace msup::store
