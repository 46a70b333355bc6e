#pragma once
// Our own JSON value from a test's literal text, for tests that hand the
// readers and decoders of the library a value they already know.

#include <stdexcept>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace kavro::test {

// Throws when the text does not read: the test's own literal is wrong.
inline json::Value json_value(std::string_view text) {
  auto v = json::read(text);
  if (!v) throw std::runtime_error("bad test JSON");
  return std::move(*v);
}

}  // namespace kavro::test
