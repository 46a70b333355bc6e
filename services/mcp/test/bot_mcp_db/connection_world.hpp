#pragma once
// What the outbound connection tests share over the admission tests' module
// tree: a root account's admitted session and JSON written in a test.

#include <stdexcept>
#include <string>
#include <string_view>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "json/reader.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"

namespace kavro::test::connection_world {

// The root account `id` (made on first use), admitted to the root.
inline request::RequestSession admitted(std::string_view id, bool is_admin) {
  auto context = root_user_context(id, is_admin);
  auto session = run(audit::admit_for_tool(context, "root"));
  if (!session) throw std::runtime_error("admission failed: " + session.error());
  return std::move(*session);
}

inline json::Value parsed(std::string_view text) {
  auto v = json::read(text);
  if (!v) throw std::runtime_error("bad JSON in the test: " + std::string(text));
  return *v;
}

}  // namespace kavro::test::connection_world
