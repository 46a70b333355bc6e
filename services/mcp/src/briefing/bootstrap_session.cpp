/*
 * Gathers the entry briefing of a module by a fixed sequence of awaited reads through one request
 * session and renders it as YAML. bootstrap_session_call wraps the body in an audited call, which
 * hands it the session. The user row is read first, because its home directory decides which
 * personal README and which Cortex folder follow. An error from a query or a card read ends the
 * briefing with that error, while a failed listing of the pack cards only leaves their list empty.
 */
#include "briefing/bootstrap_session.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "briefing/current_user.hpp"
#include "briefing/operating_discipline.hpp"
#include "briefing/reply_cortex_card.hpp"
#include "briefing/yaml_document.hpp"
#include "module/repo_target.hpp"
#include "pack/pack_cortex_cards.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::briefing {
namespace {

json::Value text_value(std::string text) { return json::Value::string(std::move(text)); }

// The Cortex folder of a caller without a home directory: that of the one
// live bot whose agent user the caller is.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> agent_cortex_folder(
    const request::RequestSession& session) {
  auto keys = co_await request::request_query(session, std::string(kAgentBotKeys));
  if (!keys) co_return std::unexpected(keys.error().text());
  // The engine answers a one-row subquery inside an IF block with the row
  // itself, not with a list of one.
  if (keys->is_string()) co_return fmt::format("bots/{}/cortex/", keys->as_string());
  if (keys->is_array() && keys->items().size() == 1 && keys->items().front().is_string()) {
    co_return fmt::format("bots/{}/cortex/", keys->items().front().as_string());
  }
  // No key, or more than one, gives no folder: with two live bots for the same agent user neither
  // is picked.
  co_return std::nullopt;
}

// Converts recursively, but only the kinds the operating block is made of: booleans, strings and
// objects.
json::Value from_nlohmann(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return json::Value::boolean(value.get<bool>());
    case nlohmann::json::value_t::string:
      return json::Value::string(value.get<std::string>());
    case nlohmann::json::value_t::object: {
      std::vector<json::Member> members;
      for (const auto& [key, item] : value.items()) members.push_back({key, from_nlohmann(item), {}});
      return json::Value::object(std::move(members));
    }
    // Numbers, arrays and null all end as null. A field of such a kind added to the block needs a
    // case of its own above, or its value is lost without an error.
    default:
      return json::Value();
  }
}

}  // namespace

boost::asio::awaitable<audit::ToolResult> bootstrap_session_body(tool_kit::BootstrapSessionArgs args,
                                                                 request::RequestSession& session) {
  auto user = co_await query_current_user(session);
  if (!user) co_return std::unexpected(std::move(user.error()));

  // Not strict, as with every card here: an absent or unreadable card becomes empty text and a
  // long one is cut. What still fails is loading the settings or asking for the grants.
  auto readme = co_await read_reply_cortex_card(session, "README.md", false);
  if (!readme) co_return std::unexpected(std::move(readme.error()));

  // Points into the user value, so it must not be used once that value is moved into the briefing
  // below; the path is copied out for that reason.
  const auto* home = user->is_object() ? user->find("home_directory") : nullptr;
  std::optional<std::string> home_text;
  // The joins below add their own slash: "users/ann/" becomes "users/ann" and then
  // "users/ann/README.md".
  if (home && home->is_string()) home_text = std::string(text::without_trailing_slashes(home->as_string()));

  std::string user_context;
  std::optional<std::string> folder;
  // A home directory wins over the bot lookup, which costs a further query and is made only
  // without one. In that other branch user_context stays empty.
  if (home_text) {
    auto personal = co_await read_reply_cortex_card(session, *home_text + "/README.md", false);
    if (!personal) co_return std::unexpected(std::move(personal.error()));
    user_context = std::move(*personal);
    folder = *home_text + "/cortex/";
  } else {
    auto agent = co_await agent_cortex_folder(session);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    folder = std::move(*agent);
  }

  std::string card;
  // Without a folder the card stays empty and the path in the answer is null, so a client can tell
  // "no Cortex folder" from "folder without a card".
  if (folder) {
    auto read = co_await read_reply_cortex_card(session, *folder + "README.md", false);
    if (!read) co_return std::unexpected(std::move(read.error()));
    card = std::move(*read);
  }
  auto module_card = co_await read_reply_cortex_card(session, "system/cortex/README.md", false);
  if (!module_card) co_return std::unexpected(std::move(module_card.error()));

  std::vector<json::Value> pack_cortexes;
  // This is the function of namespace pack, which is given a disk path; the one of the same name
  // in briefing takes a RepoTarget.
  if (auto cards = pack::list_pack_cortex_cards(module::repo_target_disk_path(session.repo_target()))) {
    for (auto& entry : *cards) {
      pack_cortexes.push_back(json::Value::object({{"name", text_value(std::move(entry.name)), {}},
                                                   {"path", text_value(std::move(entry.path)), {}},
                                                   {"present", json::Value::boolean(true), {}}}));
    }
  }

  // A view into `args`, which this coroutine holds by value, so it stays valid until the block is
  // built.
  std::optional<std::string_view> known;
  if (args.known_operating_revision) known = *args.known_operating_revision;

  std::vector<json::Member> briefing;
  // The members are appended in alphabetical order, here and in the nested objects.
  briefing.push_back({"cortex",
                      json::Value::object({{"card", text_value(std::move(card)), {}},
                                           {"module_card", text_value(std::move(*module_card)), {}},
                                           {"path", folder ? text_value(*folder) : json::Value(), {}}}),
                      {}});
  briefing.push_back({"module", text_value(session.ns), {}});
  briefing.push_back({"operating", from_nlohmann(operating_discipline_block(known)), {}});
  briefing.push_back({"pack_cortexes", json::Value::array(std::move(pack_cortexes)), {}});
  briefing.push_back({"readme", text_value(std::move(*readme)), {}});
  briefing.push_back({"user", std::move(*user), {}});
  briefing.push_back({"user_context", text_value(std::move(user_context)), {}});
  co_return yaml_document(json::Value::object(std::move(briefing)));
}

audit::BoxedCall bootstrap_session_call(tool_kit::ServiceContext context, tool_kit::BootstrapSessionArgs args) {
  // The audit inputs and the module name are copied from `args` before the body takes it over by
  // move; built later, they would read emptied strings. An argument that was not given is recorded
  // as null.
  nlohmann::json inputs{
      {"known_operating_revision",
       args.known_operating_revision ? nlohmann::json(*args.known_operating_revision) : nlohmann::json()},
      {"module", args.module ? nlohmann::json(*args.module) : nlohmann::json()}};
  std::string module = args.module ? *args.module : audit::default_module(*context.caller);
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    // Moves the captured arguments out, so the body is good for a single run.
    return bootstrap_session_body(std::move(args), s);
  };
  audit::AuditedCall call{kBootstrapSessionTool, std::move(inputs), std::move(module)};
  // `context` lives in this coroutine's frame, and awaiting here keeps it there until the audited
  // call has ended.
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace kavro::briefing
