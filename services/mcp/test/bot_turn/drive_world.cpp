/*
 * Lets a test play the model provider and run one bot reply from question to settled result. The
 * event builders return strings that are joined into a streamed provider response, while the other
 * helpers admit an asker with a bot, choose the model connection and read rows back. A usual run
 * binds to a server, creates an asker, claims a turn with ui_ask and hands it to drive_turn_with.
 * Connections, bots and tools go into the shared admission_world registry, and the provider's base
 * address into the process environment, so both outlast a single call.
 */
#include "drive_world.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "audit/tool_admission.hpp"
#include "audit_call_world.hpp"
#include "bot_turn/bot_ask.hpp"
#include "bot_turn/reply_context.hpp"
#include "json_text.hpp"
#include "run_awaitable.hpp"

namespace kavro::bot_turn::drive_world {

using namespace std::chrono_literals;
using test::admission_world;
using test::run;
using test::value_in;

// ---- the provider's events ----
std::string sse(std::string_view type, const njson& data) {
  // The blank line ends the event. dump() escapes line breaks inside strings, so the payload stays
  // on one data line.
  return fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
}

std::string started(int input_tokens) {
  return sse("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", input_tokens}}}}}});
}

// Text goes to block 0, so a response that also calls a tool can give tool_use index 1 to keep the
// blocks apart.
std::string said(std::string_view text) {
  return sse("content_block_delta",
             {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string ended(std::string_view reason, int output_tokens) {
  return sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", reason}}},
                               {"usage", {{"output_tokens", output_tokens}}}}) +
         sse("message_stop", {{"type", "message_stop"}});
}

// The id is pasted into the query as part of record ids, so keep it to letters, digits and
// underscores. For "drv_ann" the bot is "Helper of drv_ann", its key "helper-drv-ann" and its
// database user user:agent_drv_ann.
DriveAsker drive_asker(const std::string& id) {
  auto context = test::root_user_context(id, false);
  auto session = run(audit::admit_for_tool(context, "root"));
  // Throws because gtest's ASSERT macros need a function that returns void.
  if (!session) throw std::runtime_error("admission failed: " + session.error());
  const std::string bot = "Helper of " + id;
  std::string key = "helper-" + id;
  std::replace(key.begin(), key.end(), '_', '-');
  value_in(admission_world().registry,
           fmt::format("CREATE bot SET name = '{}', key = '{}', db_user = user:agent_{}, created_by = user:{};", bot,
                       key, id, id));
  return DriveAsker{std::move(context), std::move(*session), bot, "user:" + id};
}

const tool_kit::ServiceContext& drive_admin() {
  static const auto admin = test::root_admin_context("drv_admin");
  return admin;
}

// A failed ASSERT returns from this function only; the calling test carries on unless it checks
// for a fatal failure itself.
void bind_to_base(const std::string& base) {
  // Gives each binding its own connection id, drive_1, then drive_2, so a later server does not
  // reuse an earlier connection.
  static int bindings = 0;
  ::setenv("KAVRO_AI_ANTHROPIC_BASE", base.c_str(), 1);
  const auto& admin = drive_admin();
  const std::string id = fmt::format("drive_{}", ++bindings);
  const auto saved = test::run_builtin(admin, "ai_integration",
                                       {{"module", "root"},
                                        {"action", "save_connection"},
                                        {"connection_id", id},
                                        {"label", id},
                                        {"adapter", "anthropic"},
                                        {"secret", "sk-drive-test"}});
  ASSERT_TRUE(saved) << saved.error();
  // Comes second because it refers to the connection id saved just above.
  const auto selected = test::run_builtin(admin, "ai_integration",
                                          {{"module", "root"},
                                           {"action", "select_feature"},
                                           {"feature_key", "agents.reply"},
                                           {"connection_id", id},
                                           {"model", "claude-sonnet-5"}});
  ASSERT_TRUE(selected) << selected.error();
}

void bind_to(const Server& server) { bind_to_base(server.base_url()); }

njson drive_row(std::string_view sql) { return value_in(admission_world().registry, sql); }

// ONLY yields the bare value instead of a one-element array, which is what get<std::string> needs;
// a null body makes it throw.
std::string body_of_reply(const std::string& reply) {
  return drive_row(fmt::format("SELECT VALUE body FROM ONLY {};", reply)).get<std::string>();
}

bot_rows::ReplyCaller caller_with(const DriveAsker& a, bot_rows::TurnClock clock) {
  return std::make_shared<const bot_rows::ReplyCallerState>(bot_rows::ReplyCallerState{
      tool_kit::clone_service_context(a.context), audit::tool_call_admission(), std::move(clock)});
}

// Claims the turn but does not run it, so a test can change rows before driving it.
bot_rows::ClaimedTurn ui_ask(const DriveAsker& a, std::string_view body) {
  auto value = run(bot_rows::call_bot_row_function(
      a.session, kBotAskSql, bot_rows::bot_ask_args(a.bot, body, "ui", std::nullopt, std::nullopt, false), nullptr));
  if (!value) throw std::runtime_error("ask failed: " + value.error());
  auto turn = bot_rows::claimed_turn_from_json(*value);
  if (!turn) throw std::runtime_error("not a turn: " + turn.error());
  return std::move(*turn);
}

SettleResult drive_turn_with(const DriveAsker& a, bot_rows::ClaimedTurn turn, bool park,
                             std::optional<PendingToolCall> pending, bot_rows::ReplyCaller caller) {
  // Reads the turn here, before it is moved into the inputs below.
  auto context = run(bot_turn::build_reply_context(bot_turn::reply_request_of(turn), a.session, a.context));
  if (!context) throw std::runtime_error("no reply context: " + context.error());
  DriveInputs inputs;
  // Borrowed pointer: the asker must stay alive until the run below returns.
  inputs.session = &a.session;
  inputs.request = bot_turn::reply_model_request(*context);
  inputs.model = context->connection.model;
  // An empty caller means the default one built from this asker.
  inputs.caller = caller ? std::move(caller) : caller_with(a);
  // Registered before the reply starts, so a stop arriving mid-run can find the signal under the
  // turn's id.
  const auto signal = bot_rows::register_stop_signal(turn.turn);
  inputs.stop_signal = signal;
  inputs.park_on_approval = park;
  inputs.pending = std::move(pending);
  // Copied because the turn is moved away next, and unregistering still needs the id.
  const std::string id = turn.turn;
  inputs.turn = std::move(turn);
  auto out = run(drive_reply(std::move(inputs)));
  bot_rows::unregister_stop_signal(id, signal);
  return out;
}

// The block opens with an empty input, and the real arguments follow in a single delta. They
// travel as JSON text inside a string, so {"text":"hi"} is dumped here and escaped again by sse.
std::string tool_use(int index, std::string_view id, std::string_view name, const njson& input) {
  const std::string json = input.dump();
  return sse("content_block_start",
             {{"type", "content_block_start"},
              {"index", index},
              {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", njson::object()}}}}) +
         sse("content_block_delta", {{"type", "content_block_delta"},
                                     {"index", index},
                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", json}}}}) +
         sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

std::string turn_status(const std::string& turn) {
  return drive_row(fmt::format("SELECT VALUE status FROM ONLY {};", turn)).get<std::string>();
}

// Polls up to 6000 times with 10 ms pauses, so it gives up after about a minute plus query time. A
// status held only between two polls can be missed.
bool shows_status(const std::string& turn, std::string_view status) {
  for (int i = 0; i < 6000; ++i) {
    if (turn_status(turn) == status) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// OVERWRITE lets the function definitions be run again in the same registry.
void declare_drive_tools() {
  const auto& root = admission_world().registry;
  test::put_on_disk(root, "system/declaration.json", "{}\n");
  // Declared tools of the root for the bots' models to ask for: an echo
  // that runs at once, one that waits for the asker's approval, and one
  // that asks its own reply to stop, as a person would while it runs.
  value_in(root,
           "DEFINE FUNCTION OVERWRITE fn::dt_echo($args: object) { RETURN { echo: $args.text ?? 'nothing' }; } "
           "PERMISSIONS FULL; "
           "DEFINE FUNCTION OVERWRITE fn::dt_stop_mine($args: object) { "
           "UPDATE bot_turn SET stop = true WHERE actor = $auth.id AND status = 'open' RETURN NONE; RETURN 'asked'; } "
           "PERMISSIONS FULL; RETURN true;");
  const auto schema = njson::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  test::project_file_row(root, "system/tools/", "dt_auto", {{"handler", "dt_echo"}, {"input_schema", schema}},
                         "Echoes the text.");
  // Shares handler and schema with dt_auto; only the consent setting differs, so a test can
  // compare the two paths.
  test::project_file_row(root, "system/tools/", "dt_ask",
                         {{"handler", "dt_echo"}, {"consent", "ask"}, {"input_schema", schema}},
                         "Echoes after asking.");
  test::project_file_row(root, "system/tools/", "dt_ask_bot",
                         {{"handler", "builtin_bot_ask"},
                          {"consent", "ask"},
                          {"input_schema", njson::parse(R"({"type":"object","properties":{"name":{"type":"string"},)"
                                                        R"("body":{"type":"string"}},"required":["name","body"]})")}},
                         "Asks another bot after asking.");
  // The handler matches on actor and open status, so it marks every open turn of the acting user,
  // not one chosen turn.
  test::project_file_row(root, "system/tools/", "dt_stopper",
                         {{"handler", "dt_stop_mine"}, {"input_schema", {{"type", "object"}}}}, "Stops the reply.");
}

}  // namespace kavro::bot_turn::drive_world
