// The administrator-or-system condition on sessions of the admission tests'
// tree: the service's own session, administrators and members admitted as
// tool calls, an account changed after its admission, and a bearer whose
// $auth reads NONE.

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/audited_call.hpp"
#include "audit_call_world.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"
#include "tool_kit/pack_audience.hpp"

namespace kavro::tool_kit {
namespace {

using test::admission_world;

constexpr const char* kRefused = "error: module admission failed for this request";

std::string judged(const std::expected<bool, session::AdmissionError>& answer) {
  // A failed check is a refusal of its own kind, which a cascade passes over.
  if (!answer) {
    const bool refusal = answer.error().code == session::AdmissionErrc::kRefused;
    return (refusal ? "error: " : "other error: ") + answer.error().text;
  }
  return *answer ? "true" : "false";
}

// The check's answers in the caller's admitted root session: before
// `change` runs, and after it.
std::pair<std::string, std::string> judged_around(std::string_view id, bool is_admin,
                                                  const std::function<void()>& change) {
  const auto context = test::root_user_context(id, is_admin);
  std::pair<std::string, std::string> seen;
  audit::ToolBody body = [&](request::RequestSession& s) -> boost::asio::awaitable<audit::ToolResult> {
    seen.first = judged(co_await caller_is_admin_or_system(s));
    if (change) change();
    seen.second = judged(co_await caller_is_admin_or_system(s));
    co_return std::string("{}");
  };
  audit::AuditedCall call{"admin_or_system_probe", nlohmann::json::object(), "root"};
  (void)test::run(audit::run_audited_call(context, std::move(call), std::move(body)));
  return seen;
}

TEST(AdminOrSystem, TheServiceItselfAndAdministratorsWithoutAPendingReset) {
  const auto& w = admission_world();
  request::RequestSession own;
  own.ns = "kid";
  own.database = w.stage;
  own.client = w.kid_client;
  EXPECT_TRUE(own.opened_by_service());
  EXPECT_EQ(judged(test::run(caller_is_admin_or_system(own))), "true");
  // The same token held as a bearer only, as a session of anyone else's
  // would be: its $auth reads NONE, which makes no system.
  request::RequestSession borrowed;
  borrowed.ns = own.ns;
  borrowed.database = own.database;
  borrowed.client = w.kid_client;
  borrowed.client.credentials.reset();
  const auto none = test::run(request::request_query(borrowed, "RETURN $auth = NONE;"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_bool() && none->as_bool());
  EXPECT_EQ(judged(test::run(caller_is_admin_or_system(borrowed))), "false");
  // A database that gives no answer refuses nothing: the check fails with a
  // failure a cascade does not take for a refusal.
  request::RequestSession unreached;
  unreached.ns = own.ns;
  unreached.database = own.database;
  auto dead = db::make_client("http://127.0.0.1:" + std::to_string(test::free_port()), own.ns, own.database,
                              w.kid_client.customer, w.kid_client.module_root, std::nullopt, w.kid_client.http, "x");
  ASSERT_TRUE(dead) << dead.error().text();
  unreached.client = std::move(*dead);
  EXPECT_EQ(judged(test::run(caller_is_admin_or_system(unreached))),
            "other error: module admission failed for this request");

  const auto user = [&](std::string_view id) { return fmt::format("user:{}", id); };
  const struct {
    std::string id;
    bool is_admin;
    std::string change;  // run as root on the account between the two checks
    std::string before, after;
  } cases[] = {
      {"aos_admin", true, "", "true", "true"},
      {"aos_member", false, "", "false", "false"},
      // The front refuses the changed account's token before the condition
      // is read: the check fails, and the caller is refused, not admitted.
      {"aos_reset", true, "UPDATE {} SET must_reset_password = true;", "true", kRefused},
      {"aos_disabled", true, "UPDATE {} SET enabled = false;", "true", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto change = c.change.empty() ? std::function<void()>() : [&] {
      test::value_in(w.registry, fmt::format(fmt::runtime(c.change), user(c.id)));
    };
    const auto [before, after] = judged_around(c.id, c.is_admin, change);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace kavro::tool_kit
