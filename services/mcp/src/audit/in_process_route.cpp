/*
 * Runs a route's parse and boxing so that a parse failure leaves without the secret values its
 * arguments held, and keeps the routes in a table keyed by tool name. Starting a route only yields
 * a call, which its caller still has to await.
 */
#include "audit/in_process_route.hpp"

#include "audit/argument_echo.hpp"

namespace kavro::audit {

std::expected<BoxedCall, std::string> InProcessRoute::start(const tool_kit::ServiceContext& context,
                                                            std::string_view called_name,
                                                            nlohmann::json arguments) const {
  // The arguments move into the parse; keep them only when the failure
  // text may have to be cleaned of a secret they hold.
  const auto unnamed = audit::unnamed_secret_members(name_);
  nlohmann::json kept;
  if (audit::holds_secret_values(arguments, unnamed)) kept = arguments;
  auto boxed = start_(context, called_name, std::move(arguments));
  // A null copy means the arguments held no secret, so the failure text goes out as it came.
  if (boxed || kept.is_null()) return boxed;
  return std::unexpected(audit::redact_echoed_arguments(std::move(boxed.error()), kept, unnamed));
}

InProcessRoute in_process_route(std::string_view name, BoxedCall (*box)(tool_kit::ServiceContext context)) {
  auto start = [box](const tool_kit::ServiceContext& context, std::string_view,
                     nlohmann::json) -> std::expected<BoxedCall, std::string> { return box(context); };
  return InProcessRoute(name, std::move(start));
}

void InProcessTools::insert(InProcessRoute route) {
  // Taken before the route is moved from. The key views the same characters as the route's own
  // name, so they must outlive the table.
  const auto name = route.name();
  routes_.insert_or_assign(name, std::move(route));
}

const InProcessRoute* InProcessTools::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace kavro::audit
