#pragma once
// A table of reader inputs: each row a reader, a JSON text and either the
// record read (empty want) or the reader's exact error text.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::tool_kit::test {

// Every reader reduced to "read" or its error text.
using Reader = std::function<std::expected<void, std::string>(const nlohmann::json&)>;

template <class F>
Reader reader(F f) {
  return [f](const nlohmann::json& v) -> std::expected<void, std::string> {
    auto r = f(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

struct Case {
  const char* name;
  Reader read;
  const char* arguments;  // JSON text
  const char* want;       // empty: read
};

inline void run(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read(nlohmann::json::parse(c.arguments));
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.arguments;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

}  // namespace kavro::tool_kit::test
