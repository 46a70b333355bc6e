/*
 * Serves fixed answers through the handler interface, so protocol tests can compare replies
 * exactly. The listing advertises two tools, and the call method picks between them by name, so a
 * tool added to one must be added to the other. Both tools answer in the same text result shape,
 * and an unknown name becomes an RPC error instead of a result.
 */
#pragma once
// A small tool set for protocol tests: "echo" answers its text argument;
// "progress" sends two progress notifications before it answers "done".

#include <nlohmann/json.hpp>

#include "mcp/server_handler.hpp"

namespace kavro::mcp::test {

class TestTools : public ServerHandler {
 public:
  nlohmann::json server_info(const CallContext&) override {
    auto info = default_server_info();
    info["serverInfo"] = {{"name", "kavro-test"}, {"version", "9.9.9"}};
    info["capabilities"] = {{"tools", nlohmann::json::object()}};
    info["instructions"] = "test instructions";
    return info;
  }

  boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> list_tools(CallContext&,
                                                                             const nlohmann::json&) override {
    nlohmann::json schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    nlohmann::json tools = {
        {"tools",
         {{{"name", "echo"}, {"description", "Echoes text"}, {"inputSchema", schema}},
          {{"name", "progress"}, {"description", "Reports progress"}, {"inputSchema", {{"type", "object"}}}}}}};
    co_return tools;
  }

  boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> call_tool(
      CallContext& ctx, const std::string& name, const std::optional<nlohmann::json>& arguments) override {
    // The extra braces matter: they make content an array holding one object, where fewer would
    // change the JSON shape.
    auto text = [](std::string t) {
      return nlohmann::json{{"content", {{{"type", "text"}, {"text", std::move(t)}}}}, {"isError", false}};
    };
    if (name == "echo") {
      // A missing argument object or text member echoes an empty string. A text member that is not
      // a string makes the get call throw.
      std::string t = arguments && arguments->contains("text") ? (*arguments)["text"].get<std::string>() : "";
      co_return text(t);
    }
    if (name == "progress") {
      nlohmann::json token = ctx.meta.is_object() && ctx.meta.contains("progressToken") ? ctx.meta["progressToken"]
                                                                                        : nlohmann::json(nullptr);
      // Without a progress token there is nothing to tie notifications to, so the tool goes
      // straight to its answer. With one, it sends progress 1 of 2, then 2 of 2, each awaited
      // before the next.
      if (!token.is_null()) {
        for (int i = 1; i <= 2; ++i) {
          nlohmann::json params = {{"progressToken", token}, {"progress", i}, {"total", 2}};
          co_await ctx.notify(std::string("notifications/progress"), std::move(params));
        }
      }
      co_return text("done");
    }
    co_return std::unexpected(RpcError{kInvalidParams, "tool not found"});
  }
};

}  // namespace kavro::mcp::test
