#pragma once
// Builds a JSON string from a character array through one template instance
// for every array length. Part of every precompiled header, so every unit
// sees the same serializer.
//
// nlohmann-json converts `json j = "text"` (and each string literal in an
// initializer list) through a chain of about twenty templates instantiated
// per array type, so a literal of each length costs its own copies of them;
// a test unit emits some 700 functions for this alone, a tenth of its
// compile time. Here every `char[N]` derives its conversion from one class,
// which makes the same std::string (up to the first NUL, as before).

#include <cstddef>

#include <nlohmann/json.hpp>  // complete type: specialises its serializer

namespace kavro::pch {

struct CharArraySerializer {
  template <typename BasicJsonType>
  static void to_json(BasicJsonType& j, const char* text) {
    ::nlohmann::to_json(j, typename BasicJsonType::string_t(text));
  }
};

}  // namespace kavro::pch

NLOHMANN_JSON_NAMESPACE_BEGIN
template <std::size_t N>
struct adl_serializer<char[N], void> : ::kavro::pch::CharArraySerializer {};
NLOHMANN_JSON_NAMESPACE_END
