/*
 * Converts one way through text, dumping nlohmann's value and reading it back with the strict
 * reader, and the other way by walking the tree and building each node anew.
 */
#include "json/nlohmann_bridge.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace kavro::json {

std::expected<Value, ReadError> from_nlohmann(const nlohmann::json& value) {
  std::string text;
  try {
    // dump() throws on bytes that are not UTF-8. It writes NaN and infinities as null, so they
    // arrive here as null.
    text = value.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(ReadError{ReadErrc::kSyntax, "a string that is not UTF-8", {}});
  }
  return read(text);
}

nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return value.as_bool();
    case Kind::kNumber: {
      // The false turns off exceptions, so unreadable text gives a discarded value to test for.
      auto number = nlohmann::json::parse(value.number_text(), nullptr, false);
      return number.is_discarded() ? nlohmann::json() : number;
    }
    case Kind::kString:
      return value.as_string();
    case Kind::kArray: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::kObject: {
      auto out = nlohmann::json::object();
      for (const auto& member : value.members()) out[member.name] = to_nlohmann(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace kavro::json
