// The JSON body reader's refusals, in their order, with in-memory bodies.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/json_body.hpp"
#include "json/record.hpp"

namespace kavro::http {
namespace {

namespace asio = boost::asio;

// The smallest record that can tell a body of the wrong shape from one that is not JSON.
struct Named {
  std::string name;
};

// {"name": string} and nothing else.
std::expected<Named, std::string> decode_named(const json::Value& value) {
  // find is called only on an object; any other value leaves name null and is refused below. The
  // member count of exactly one is what rejects extra fields.
  const auto* name = value.is_object() ? value.find("name") : nullptr;
  if (!value.is_object() || value.members().size() != 1 || name == nullptr || !name->is_string()) {
    return std::unexpected(std::string("expected {name}"));
  }
  return Named{name->as_string()};
}

// Runs the reader on an in-memory request. No content type means no header at all, and the default
// limit of 64 bytes is what makes the 100-space bodies too large.
std::expected<Named, Response> read(std::optional<std::string> content_type, std::string body, std::size_t limit = 64) {
  HeaderMap headers;
  if (content_type) headers.add("content-type", *content_type);
  asio::io_context io;
  // The coroutine uses this function's locals by reference. That holds because io.run() returns
  // only when the work is done, so fut.get() finds a ready result or rethrows what the coroutine
  // threw.
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::expected<Named, Response>> {
        Request req("POST", "/", headers, string_body(body));
        // The limit has to be in place before the body is read.
        req.set_body_limit(limit);
        co_return co_await read_json_body_as<Named>(req, &decode_named);
      },
      asio::use_future);
  io.run();
  return fut.get();
}

TEST(JsonBody, RefusalsInTheirOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> type;
    std::string body;
    int status;
    std::string_view text;  // the whole text, or its start when it ends in ": "
  };
  // The checks run in the order content type (415), size (413), syntax (400), then record shape
  // (422). A body with several faults shows it: 100 spaces sent as text/plain are also too long
  // and not JSON, yet the answer is 415.
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, R"({"name":"a"})", 415, kJsonContentTypeRefusal},
      {"plain text", "text/plain", R"({"name":"a"})", 415, kJsonContentTypeRefusal},
      {"json suffix alone", "application/+json", R"({"name":"a"})", 415, kJsonContentTypeRefusal},
      {"type checked before the size", "text/plain", std::string(100, ' '), 415, kJsonContentTypeRefusal},
      {"too large", "application/json", std::string(100, ' '), 413, "Failed to buffer the request body: "},
      {"not JSON", "application/json", R"({"name":)", 400, "Failed to parse the request body as JSON: "},
      {"trailing text", "application/json", R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
      {"repeated member", "application/json", R"({"name":"a","name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column "},
      {"wrong record", "application/json", R"({"other":1})", 422,
       "Failed to deserialize the JSON body into the target type: expected {name}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read(c.type, c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_TRUE(answer.error().body.starts_with(c.text)) << answer.error().body;
    EXPECT_EQ(answer.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // Letter case and parameters do not matter, and a +json suffix counts when a subtype name stands
  // before it, unlike the bare application/+json above. Blanks around the JSON value are allowed.
  for (const auto* type : {"application/json", "Application/JSON; charset=utf-8", "application/merge-patch+json"}) {
    SCOPED_TRACE(type);
    const auto answer = read(std::string(type), R"( {"name":"a"} )");
    ASSERT_TRUE(answer.has_value()) << answer.error().body;
    EXPECT_EQ(answer->name, "a");
  }
}

}  // namespace
}  // namespace kavro::http
