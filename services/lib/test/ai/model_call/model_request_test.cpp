/*
 * Checks how a model request becomes JSON and HTTP, from single building steps to a whole
 * ModelRequest passed through model_http_request. The steps are mostly driven by tables of input
 * and expected text. JSON is compared as text, so key order and spacing count; request bodies go
 * through write_sorted to make that order predictable.
 */
#include "ai/model_call/model_request.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "json_text.hpp"

namespace kavro::ai::model_call {
namespace {

json::Value j(std::string_view text) { return kavro::test::json_value(text); }

std::vector<json::Value> list(std::string_view array_text) { return j(array_text).items(); }

// Breakpoint 2 counts from one, so the second message gets the marker, on its last content block.
// The other two go on the system text, sent as a block list, and on the last tool.
TEST(ModelRequest, BodyBytesCarryTheThreeCacheMarkers) {
  const auto messages = list(
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":"later"}])");
  const std::optional<json::Value> tools =
      j(R"([{"name":"a","input_schema":{}},{"name":"b","input_schema":{"type":"object"}}])");
  const std::string body =
      json::write_sorted(messages_request_body("claude-x", 128000, "be brief", messages, tools, 2));
  EXPECT_EQ(
      body,
      R"({"max_tokens":128000,"messages":[{"content":"hi","role":"user"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}],"role":"assistant"},{"content":"later","role":"user"}],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],"tools":[{"input_schema":{},"name":"a"},{"cache_control":{"type":"ephemeral"},"input_schema":{"type":"object"},"name":"b"}]})");
}

TEST(ModelRequest, BreakpointMessages) {
  const std::string marker = R"("cache_control":{"type":"ephemeral"})";
  struct Case {
    std::string name, messages;
    std::uint64_t breakpoint;
    std::string want;  // the messages array as sent
  };
  // A marker needs an object to sit in. String content is wrapped in a text block, and null or a
  // number becomes a block with empty text. An array is marked only if its last entry is an
  // object, so [{"t":1},"s"] stays as it is instead of falling back to the first entry. A
  // breakpoint past the end marks nothing.
  const std::vector<Case> cases{
      {"no breakpoint", R"([{"content":"a"}])", 0, R"([{"content":"a"}])"},
      {"beyond the list", R"([{"content":"a"}])", 2, R"([{"content":"a"}])"},
      {"string content", R"([{"content":"a"}])", 1, R"([{"content":[{)" + marker + R"(,"text":"a","type":"text"}]}])"},
      {"null content", R"([{"content":null}])", 1, R"([{"content":[{)" + marker + R"(,"text":"","type":"text"}]}])"},
      {"number content", R"([{"content":3}])", 1, R"([{"content":[{)" + marker + R"(,"text":"","type":"text"}]}])"},
      {"marker replaced", R"([{"content":[{"cache_control":{"type":"x"},"t":1}]}])", 1,
       R"([{"content":[{)" + marker + R"(,"t":1}]}])"},
      {"array ending in a string", R"([{"content":[{"t":1},"s"]}])", 1, R"([{"content":[{"t":1},"s"]}])"},
      {"empty array", R"([{"content":[]}])", 1, R"([{"content":[]}])"},
      {"no content member", R"([{"role":"user"}])", 1, R"([{"role":"user"}])"},
      {"entry not an object", R"(["text",{"content":"b"}])", 1, R"(["text",{"content":"b"}])"},
  };
  for (const auto& c : cases) {
    const auto body = messages_request_body("m", 1, "", list(c.messages), std::nullopt, c.breakpoint);
    EXPECT_EQ(json::write_sorted(*body.find("messages")), c.want) << c.name;
    // With std::nullopt the tools member is left out altogether, whereas an empty list, as in the
    // first case below, is sent as [].
    EXPECT_EQ(body.find("tools"), nullptr);
  }
  struct ToolCase {
    std::string tools, want;
  };
  // Only the last tool can carry the marker: in [{"name":"x"},1] that is a number, so nothing is
  // marked. A value that is not an array passes through unchanged.
  for (const auto& c : std::vector<ToolCase>{{"[]", "[]"},
                                             {R"({"name":"x"})", R"({"name":"x"})"},
                                             {R"([1,{"name":"x"}])", R"([1,{)" + marker + R"(,"name":"x"}])"},
                                             {R"([{"name":"x"},1])", R"([{"name":"x"},1])"}}) {
    const auto body = messages_request_body("m", 1, "", {}, j(c.tools), 0);
    EXPECT_EQ(json::write_sorted(*body.find("tools")), c.want) << c.tools;
  }
}

TEST(ModelRequest, ToolList) {
  // Both entries are named read_file and both survive, so built-in tools are not checked against
  // each other. The three combiners at the top of the first schema are stripped; the oneOf under
  // properties stays.
  const auto builtin = list(
      R"([{"name":"read_file","input_schema":{"type":"object","anyOf":[{}],"oneOf":[{}],"allOf":[{}],"properties":{"p":{"oneOf":[{}]}}}},{"name":"read_file"}])");
  const auto module_tools = [](std::size_t n) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(j(R"({"name":"mod_)" + std::to_string(i) + R"("})"));
    return out;
  };
  // Too many module tools are dropped as a group, not cut to fit: 80 join the 2 built-in ones for
  // 82, but 81 leave just those 2.
  EXPECT_EQ(model_tool_list(builtin, module_tools(80)).items().size(), 82u);
  EXPECT_EQ(model_tool_list(builtin, module_tools(81)).items().size(), 2u);
  EXPECT_EQ(model_tool_list(builtin, {}).items().size(), 2u);

  // Only the two dup entries get in. read_file is taken by a built-in tool, "x" is not an object,
  // and the others have a number for a name or none at all.
  const auto mixed = list(
      R"([{"name":"read_file"},"x",{"name":5},{"name":"dup"},{"name":"dup","description":"d"},{"input_schema":{"anyOf":[]}}])");
  EXPECT_EQ(
      json::write_compact(model_tool_list(builtin, mixed)),
      R"([{"name":"read_file","input_schema":{"type":"object","properties":{"p":{"oneOf":[{}]}}}},{"name":"read_file"},{"name":"dup"},{"name":"dup","description":"d"}])");
  EXPECT_EQ(json::write_compact(model_tool_entry(j(R"({"input_schema":[1]})"))), R"({"input_schema":[1]})");
}

TEST(ModelRequest, OutputTokenLimit) {
  struct Case {
    std::string model;
    std::uint32_t want;
  };
  // The lower limit goes by the prefix claude-haiku, with a leading blank skipped and case
  // respected. claude-haik is one letter short, so it gets 128000 like an empty name.
  for (const auto& c : std::vector<Case>{{"claude-haiku-4-5", 64000},
                                         {" claude-haiku-4-5", 64000},
                                         {"claude-haiku", 64000},
                                         {"claude-haik", 128000},
                                         {"Claude-haiku-4-5", 128000},
                                         {"claude-sonnet-5", 128000},
                                         {"", 128000}}) {
    EXPECT_EQ(model_output_token_limit(c.model), c.want) << c.model;
  }
}

TEST(ModelRequest, MessagesUrls) {
  struct Case {
    std::string endpoint, want;
  };
  for (const auto& c : std::vector<Case>{{"https://h", "https://h/v1/messages"},
                                         {"https://h/", "https://h/v1/messages"},
                                         {"https://h/v1", "https://h/v1/messages"},
                                         {"https://h/v1/", "https://h/v1/messages"},
                                         {"https://h/v1/messages//", "https://h/v1/messages"},
                                         {"https://h/V1", "https://h/V1/v1/messages"},
                                         {"https://h/proxy/v1/messages", "https://h/proxy/v1/messages"},
                                         {"", "/v1/messages"},
                                         {"///", "/v1/messages"}}) {
    EXPECT_EQ(anthropic_messages_url(c.endpoint), c.want) << c.endpoint;
  }
}

TEST(ModelRequest, TheRequestAsSent) {
  ModelRequest r{"http://127.0.0.1:9/v1",
                 " claude-haiku-4-5",
                 "key",
                 "sys",
                 list(R"([{"role":"user","content":"q"}])"),
                 std::nullopt,
                 1,
                 45};
  // r is left intact for the bad endpoint at the end; the copy keeps its key and breakpoint.
  auto copy = replace_request_list(r, list(R"([{"role":"user","content":"new"}])"));
  EXPECT_EQ(copy.api_key, "key");
  EXPECT_EQ(copy.cache_breakpoint, 1u);
  auto req = model_http_request(copy);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/v1/messages");
  EXPECT_EQ(req->timeout, std::chrono::seconds(45));
  // Vectors compare in order, so this fixes the sequence of the headers as well as their values.
  const std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"},
                                                                 {"x-api-key", "key"},
                                                                 {"anthropic-version", "2023-06-01"},
                                                                 {"anthropic-beta", "prompt-caching-2024-07-31"}};
  EXPECT_EQ(req->headers, headers);
  // The blank before the model name is ignored when choosing the limit, 64000, yet sent as it
  // stands.
  EXPECT_EQ(
      req->body,
      R"({"max_tokens":64000,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"new","type":"text"}],"role":"user"}],"model":" claude-haiku-4-5","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}]})");
  r.endpoint = "not a url";
  EXPECT_FALSE(model_http_request(r).has_value());
}

}  // namespace
}  // namespace kavro::ai::model_call
