#pragma once
// The in-process route of one built-in tool (use_tool's module-declared
// tools whose handler names a built-in tool, bot turns): a parse operation,
// which reads the arguments object into the tool's record, and a boxing
// operation, which packs the record and the service context into the tool's
// audited handler, the same one its MCP route starts. A boxed call does
// nothing until it is awaited; dropping it admits nobody and writes no row.
// Each tool family registers its routes in the table the roof builds
// (dispatch/in_process_calls.hpp).

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>  // complete type: an inline function reads a json value

#include "audit/database_explanation.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::audit {

// A tool's audited handler, not yet started. It owns its context copy and
// the record, so it may outlive whoever boxed it.
using BoxedCall = boost::asio::awaitable<audit::ToolResult>;

// The record, or "<called name>: invalid arguments: <reason>".
template <class Args>
using ParseOperation = std::expected<Args, std::string> (*)(std::string_view called_name, nlohmann::json arguments);
template <class Args>
using BoxingOperation = BoxedCall (*)(tool_kit::ServiceContext context, Args args);

class InProcessRoute {
 public:
  using Start = std::function<std::expected<BoxedCall, std::string>(
      const tool_kit::ServiceContext& context, std::string_view called_name, nlohmann::json arguments)>;

  // Members with secret names, and the unnamed secret members of the tool
  // (audit/argument_echo.hpp), are known by the name.
  InProcessRoute(std::string_view name, Start start) : name_(name), start_(std::move(start)) {}

  [[nodiscard]] std::string_view name() const { return name_; }

  // Parses and boxes. A parse failure never quotes a secret member's value:
  // it becomes the call's failure text, which the caller's audit row records.
  [[nodiscard]] std::expected<BoxedCall, std::string> start(const tool_kit::ServiceContext& context,
                                                            std::string_view called_name,
                                                            nlohmann::json arguments) const;

 private:
  std::string_view name_;
  Start start_;
};

// The route of a tool with an arguments record.
template <class Args>
[[nodiscard]] InProcessRoute in_process_route(std::string_view name, ParseOperation<Args> parse,
                                              BoxingOperation<Args> box) {
  auto start = [parse, box](const tool_kit::ServiceContext& context, std::string_view called_name,
                            nlohmann::json arguments) -> std::expected<BoxedCall, std::string> {
    auto args = parse(called_name, std::move(arguments));
    if (!args) return std::unexpected(std::move(args.error()));
    return box(context, std::move(*args));
  };
  return InProcessRoute(name, std::move(start));
}

// The route of a tool without arguments (current_user): the arguments object is not read.
[[nodiscard]] InProcessRoute in_process_route(std::string_view name,
                                              BoxedCall (*box)(tool_kit::ServiceContext context));

// The in-process table, by tool name.
class InProcessTools {
 public:
  // A route whose name is present already replaces the earlier one.
  void insert(InProcessRoute route);
  [[nodiscard]] const InProcessRoute* find(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<std::string_view, InProcessRoute> routes_;
};

}  // namespace kavro::audit
