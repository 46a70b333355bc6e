#include "heartbeat/bot_wake.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "audit/tool_admission.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_turn/bot_ask.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "heartbeat/duration_text.hpp"
#include "heartbeat/run_helpers.hpp"
#include "module/module_address.hpp"
#include "text/utf8.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::heartbeat {
namespace {

constexpr std::string_view kRootModule = "root";
constexpr std::string_view kAccountRead = "RETURN SELECT email, is_admin, enabled FROM ONLY fn::record_from_text($id);";

HeartbeatOutcome wake_error(std::string_view text) { return truncated_error_outcome(text); }

HeartbeatOutcome wake_ok(std::string_view body) {
  return HeartbeatOutcome{.result = recorded_text(body), .error = {}, .status = "ok", .condition = {}};
}

// The account as the run's caller: known where it lives, the heartbeat's
// module, and admitted there like any tool call's caller.
tool_kit::ServiceContext wake_context(const config::EnvConfig& settings, const std::string& module,
                                      const std::string& stage, db::DbClient registry, const std::string& account,
                                      const json::Value& row) {
  auto caller = std::make_shared<tool_kit::CallerState>();
  caller->registry_root = std::string(kRootModule);
  caller->authenticated_module = module;
  caller->default_module = module;
  caller->root_subject = account;
  caller->local_subject = account;
  caller->user_record = account;
  caller->email_claim = bot_rows::json_text_member(row, "email").value_or("");
  const auto* admin = row.find("is_admin");
  caller->admin_claim = admin != nullptr && admin->is_bool() && admin->as_bool();
  auto service_settings = settings;
  service_settings.surreal_namespace = std::string(kRootModule);
  tool_kit::ServiceContext context;
  context.caller = std::move(caller);
  context.service = std::make_shared<const tool_kit::ServiceState>(
      tool_kit::ServiceState{std::move(service_settings), std::move(registry), stage});
  return context;
}

// The ask's result as the run records it.
HeartbeatOutcome wake_outcome(const std::expected<bot_rows::AskOutcome, std::string>& asked) {
  if (!asked) return wake_error(asked.error());
  return std::visit(
      [](const auto& o) -> HeartbeatOutcome {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, bot_rows::ReplyOutcome>) {
          if (o.status == "done") return wake_ok(o.body);
          return wake_error(fmt::format("bot wake {} turn {}", o.status, o.turn));
        } else if constexpr (std::is_same_v<O, bot_rows::EndedOutcome>) {
          return wake_error(fmt::format("bot wake {} turn {}", o.status, o.turn));
        } else if constexpr (std::is_same_v<O, bot_rows::WaitingApprovalOutcome>) {
          return wake_error(fmt::format("bot ask left turn {} status waiting-approval without a reply", o.turn));
        } else if constexpr (std::is_same_v<O, bot_rows::RefusedOutcome>) {
          return wake_error(o.reason);
        } else {
          return wake_error(fmt::format("bot ask left turn {} status {} without a reply", o.turn, o.status));
        }
      },
      *asked);
}

}  // namespace

std::int64_t wake_deadline_cap(std::string_view timeout) {
  const auto millis = parse_duration_text(normalize_duration_text(timeout));
  if (!millis) return kMaxWakeSecs;
  const auto secs = *millis / 1000;
  if (secs == 0) return 1;
  return secs > static_cast<unsigned __int128>(kMaxWakeSecs) ? kMaxWakeSecs : static_cast<std::int64_t>(secs);
}

boost::asio::awaitable<HeartbeatOutcome> bot_wake(BotWakeRequest request, bot_rows::TurnClock clock) {
  const auto& settings = request.module;
  auto stage = module::parse_address_token(settings.surreal_database, "stage");
  if (!stage) co_return wake_error("heartbeat stage: " + stage.error().text());
  auto key = module::parse_module_address(settings.surreal_namespace);
  if (!key) co_return wake_error("heartbeat module: " + key.error().text());
  const std::string module = key->text();

  auto registry = co_await db::module_system_connection(settings, kRootModule, *stage);
  if (!registry) co_return wake_error("heartbeat registry: " + registry.error().text());
  auto system = co_await db::module_system_connection(settings, module, *stage);
  if (!system) co_return wake_error("heartbeat module database: " + system.error().text());

  // Only an account is read: any other id would read that
  // table with the service's rights.
  if (!module::parse_user_record_id(request.run_as)) co_return wake_error(kRunAsNotEnabled);
  auto reading = db::query_statement(db::QueryBindings(*system, std::string(kAccountRead)).bind("id", request.run_as));
  auto account = co_await std::move(reading);
  if (!account) co_return wake_error("heartbeat run_as: " + account.error().text());
  const json::Value& row = *account;
  const auto* enabled = row.is_object() ? row.find("enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) co_return wake_error(kRunAsNotEnabled);

  auto context = wake_context(settings, module, *stage, *registry, request.run_as, row);
  auto admitting = audit::admit_for_tool(context, module);
  auto session = co_await std::move(admitting);
  if (!session) co_return wake_error("heartbeat bot admission: " + session.error());

  auto caller = bot_rows::make_reply_caller(context, std::move(clock));
  bot_turn::AskPlan plan{std::nullopt, true, wake_deadline_cap(request.timeout)};
  auto asking = bot_turn::ask_and_drive(bot_turn::BotAskRequest{request.bot, request.instruction, std::nullopt},
                                        std::move(plan), *session, *system, caller);
  auto asked = co_await std::move(asking);
  if (asked) {
    if (const auto* parked = std::get_if<bot_rows::WaitingApprovalOutcome>(&*asked)) {
      (void)co_await bot_rows::write_reply_text(*session, parked->turn, "", true, "failed", kHeartbeatLeftNoReply,
                                                caller);
    }
  }
  auto outcome = wake_outcome(asked);
  (void)request::finish_request_session(std::move(*session));
  co_return outcome;
}

StartBotWake bot_wake_factory() {
  return [](BotWakeRequest request) { return bot_wake(std::move(request)); };
}

}  // namespace kavro::heartbeat
