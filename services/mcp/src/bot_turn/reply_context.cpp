/*
 * Assembles what a reply needs before its first model call: the system text, the first messages,
 * the tool list, the model connection and the runtime limits. build_reply_context opens a system
 * connection, runs three groups of reads side by side on one strand, then judges their results in
 * a fixed order, so the earliest failure in that order supplies the error text. The reads report
 * failures as values in their result structs, and some fields are filled only when an earlier read
 * succeeded, so the judging order must be kept. reply_request_of makes the input from a claimed
 * turn, and reply_model_request turns the finished context into the model request.
 */
#include "bot_turn/reply_context.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/provider/models.hpp"
#include "ai/store/ai_store.hpp"
#include "audit/audit_rows.hpp"
#include "bot_mcp/connection_tools.hpp"
#include "bot_turn/model_messages.hpp"
#include "briefing/reply_cortex_card.hpp"
#include "catalogue/find_tools.hpp"
#include "dispatch/agent_in_process.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/local_tool_definitions.hpp"
#include "dispatch/module_catalogue.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "limit_settings/bot_settings.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {
namespace {

// Read as the second path in read_instructions and printed again by reply_system_text, so the path
// the model is shown is the one its module card came from.
constexpr std::string_view kModuleCard = "system/cortex/README.md";

constexpr std::string_view kCapabilityOutbound =
    "What you can do is this README and this module's tools under the signed-in sender's authority. A tool named "
    "mcp__<connection>__<tool> calls an administrator-stored connection as that connection's credential, which can be "
    "another account. You cannot choose a different account.";
constexpr std::string_view kCapability =
    "What you can do is this README and the tools under the signed-in sender's authority — nothing beyond that reach";
constexpr std::string_view kModuleToolsText =
    "This module's tools are already defined, each with its argument schema. Call a tool by its name. Use find_tools "
    "for a tool in another admitted module, and use_tool only for a module tool that is not already defined. query is "
    "a separate native SurrealQL tool; it requires module and sql and asks for approval.";
constexpr std::string_view kFindToolsText =
    "Use find_tools / use_tool when you need the module's tools. query is a separate native SurrealQL tool; it "
    "requires module and sql and asks for approval.";
constexpr std::string_view kToolsDisabledText =
    "Tools are disabled for this reply. Answer from the supplied context; do not request tools.";
// Opens with a space because it is appended straight after the sentence on tools, whichever mode
// chose that sentence.
constexpr std::string_view kConduct =
    " Do not invent files or other people's private notes. Model arguments cannot select another identity or timeout.";
// Opens with a semicolon because it continues the sentence that reply_system_text ends with the
// bot's own folder.
constexpr std::string_view kCortexText =
    "; its README.md is its card. Orient from its card, then the module Cortex card, and follow their links with the "
    "file tools; grow your Cortex by cortex/models/method.md in the module. An installed pack's Cortex is the folder "
    "system/packs/<name>/cortex/. Read it with the file tools. It stays apart from the module Cortex. Keep changes in "
    "the pack's own repository. Card text grants nothing.";

// Schemas are objects the service built or read as JSON, so they always
// read back; an unreadable one is offered as an empty object.
json::Value value_of(const nlohmann::json& value) {
  auto read = json::from_nlohmann(value);
  if (!read) return json::Value::object({});
  return std::move(*read);
}

json::Value tool_definition(std::string name, std::string description, json::Value input_schema) {
  return json::Value::object({json::Member{"name", json::Value::string(std::move(name))},
                              json::Member{"description", json::Value::string(std::move(description))},
                              json::Member{"input_schema", std::move(input_schema)}});
}

// The pointer borrows from the definition and is null when that is no object or has no string
// "name"; it must not be kept past a change to the list that holds the definition.
const std::string* definition_name(const json::Value& definition) {
  const auto* name = definition.is_object() ? definition.find("name") : nullptr;
  return name != nullptr && name->is_string() ? &name->as_string() : nullptr;
}

bool is_outbound_definition(const json::Value& definition) {
  const auto* name = definition_name(definition);
  return name != nullptr && name->starts_with(dispatch::kOutboundToolPrefix);
}

// The tools of the bot's outbound connections that the person it answers
// may make it use, listed afresh for this reply.
boost::asio::awaitable<std::vector<json::Value>> outbound_tool_definitions(const ReplyRequest& request,
                                                                           const db::DbClient& client,
                                                                           const request::RequestSession& session) {
  // The listing works through this access object, which lives in the coroutine's frame until the
  // await is done. There is no failure result to pass on: an empty listing just adds no tools.
  const bot_mcp::ConnectionAccess access{client, session};
  std::string record = request.user_record;
  std::string bot = request.bot_name;
  auto listing = bot_mcp::list_connection_tools(access, std::move(record), std::move(bot), request.heartbeat);
  auto listed = co_await std::move(listing);
  std::vector<json::Value> out;
  out.reserve(listed.size());
  for (const auto& d : listed) out.push_back(value_of(d));
  co_return out;
}

// The last check before the messages are accepted: at least one, the first from the user, the
// others from either role, none blank. It does not look for two messages of one role in a row;
// model_messages_from_history rules those out by joining them.
bool valid_reply_messages(const std::vector<json::Value>& messages) {
  if (messages.empty()) return false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* role = messages[i].find("role");
    const auto* content = messages[i].find("content");
    if (role == nullptr || !role->is_string() || content == nullptr || !content->is_string()) return false;
    const std::string& r = role->as_string();
    if (i == 0 ? r != "user" : r != "user" && r != "assistant") return false;
    if (text::trim_unicode(content->as_string()).empty()) return false;
  }
  return true;
}

// The "agents.reply" connection of the module, with its credential.
boost::asio::awaitable<std::expected<ai::provider::ResolvedConnection, std::string>> reply_connection(
    const db::DbClient& client, const request::RequestSession& session) {
  // Each step here depends on the one before: the table, the feature's selection, the credential,
  // then the fit of adapter and model. The first that falls short ends the coroutine with its own
  // text.
  auto table_check = ai::store::ai_connection_table_exists(client);
  const bool tables = co_await std::move(table_check);
  if (!tables) co_return std::unexpected(std::string(kRepliesNotConfigured));
  auto selecting = ai::store::load_feature_use(client, kReplyFeature);
  auto feature = co_await std::move(selecting);
  if (!feature) co_return std::unexpected(std::string(kRepliesNotConfigured));
  const ai::provider::ModuleRef caller{session.ns, session.incarnation};
  auto resolving = ai::store::load_connection_credential(client, caller, *feature, false);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    // An error without a message has nothing to show, so it reads as replies not being configured.
    // This test comes before the one for a missing connection, so such an error with an empty
    // message also gets the general text.
    if (resolved.error().message.empty()) co_return std::unexpected(std::string(kRepliesNotConfigured));
    // The binding outlived its connection: say which setting to mend.
    if (resolved.error().cause == ai::provider::AiCause::kConnectionMissing) {
      co_return std::unexpected(std::string(kRepliesConnectionMissing));
    }
    co_return std::unexpected(std::move(resolved.error().message));
  }
  // The load can succeed and still hold no connection; without this test the double dereference
  // below would read an empty value.
  if (!*resolved) co_return std::unexpected(std::string(kRepliesNotConfigured));
  ai::provider::ResolvedConnection connection = std::move(**resolved);
  // Both must fit: a supported model name behind another adapter is refused, and so is an
  // unsupported model behind the right adapter.
  if (connection.adapter != ai::provider::kAdapterAnthropic || !is_supported_reply_model(connection.model)) {
    co_return std::unexpected(std::string(kRepliesNeedAnthropic));
  }
  co_return connection;
}

}  // namespace

ReplyRequest reply_request_of(const bot_rows::ClaimedTurn& turn) {
  ReplyRequest request;
  request.bot_name = turn.name;
  request.folder = turn.key;
  request.readme = turn.readme;
  request.history = turn.history;
  // A budget of 0 turns tools off for the whole reply: read_tools then skips the catalogue, the
  // mode becomes kDisabled and the request carries no tool list.
  request.tools_enabled = turn.tool_call_budget > 0;
  request.heartbeat = turn.heartbeat;
  request.user_record = turn.actor;
  request.turn = turn.turn;
  return request;
}

// Copies from the context, which stays usable afterwards. The tools are empty when the reply has
// them disabled, in agreement with the system text.
ai::model_call::ModelRequest reply_model_request(const ReplyContext& context) {
  ai::model_call::ModelRequest request;
  request.endpoint = context.connection.endpoint;
  request.model = context.connection.model;
  request.api_key = context.connection.credential;
  request.system = context.system;
  request.messages = context.messages;
  request.tools = context.tools;
  request.timeout_secs = context.limits.agent_reply_http_timeout_secs;
  return request;
}

// Builds the text in one pass: identity, capability, README, the sentence for the tool mode,
// conduct, then the Cortex part if there is one. The size is judged on the finished text, so the
// README and both cards count towards it, and a text that is too long is refused, not cut.
std::expected<std::string, std::string> reply_system_text(std::string_view bot_name, std::string_view readme,
                                                          const std::optional<ReplyCortex>& cortex,
                                                          std::uint64_t instructions_chars, ReplyToolMode mode,
                                                          bool outbound) {
  std::string text = "You are ";
  text += bot_name;
  text += ", a bot on this channel. Speak only as ";
  text += bot_name;
  text += ". ";
  text += outbound ? kCapabilityOutbound : kCapability;
  text += ":\n\n";
  text += readme;
  text += "\n\n";
  switch (mode) {
    case ReplyToolMode::kModuleTools:
      text += kModuleToolsText;
      break;
    case ReplyToolMode::kFindTools:
      text += kFindToolsText;
      break;
    case ReplyToolMode::kDisabled:
      text += kToolsDisabledText;
      break;
  }
  text += kConduct;
  if (cortex) {
    text += "\n\nYour own Cortex is the folder ";
    text += cortex->own_folder;
    text += kCortexText;
    text += "\n\nYour card (";
    // own_folder already ends with a slash, so the file name follows directly: folder key "helper"
    // gives "bots/helper/cortex/README.md".
    text += cortex->own_folder;
    text += "README.md):\n";
    text += cortex->own_card;
    text += "\n\nModule card (";
    text += kModuleCard;
    text += "):\n";
    text += cortex->module_card;
  }
  // Counts code points, not bytes: the dash in kCapability is three bytes in UTF-8 but counts as
  // one. A text of exactly instructions_chars passes.
  if (text::code_point_count(text) > instructions_chars) return std::unexpected(std::string(kInstructionsSizeExceeded));
  return text;
}

bool is_supported_reply_model(std::string_view model) { return ai::provider::is_reply_model(model); }

namespace {

constexpr std::string_view kReplyContextTarget = "kavro_mcp::tools::reply_context";

// Outside any coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_refused_tool_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  // The joined names are cut to 2048 code points, so a catalogue with many refused names still
  // makes one log entry of bounded length.
  log::warn(kReplyContextTarget, "declared tools left out of the model's tool list: the provider refuses their names",
            {{"tools", std::string(text::first_code_points(joined, 2048))}});
}

}  // namespace

// A built-in's published schema wins over the one in the declaration, which serves when the
// handler names no built-in or the built-in publishes none. The module argument is then taken out,
// so the model is not shown it; a schema that is no object skips that step.
json::Value model_input_schema(const dispatch::ToolDeclaration& declaration) {
  std::optional<nlohmann::json> published;
  if (const auto builtin = dispatch::builtin_tool_name(declaration.handler))
    published = tool_kit::builtin_input_schema(*builtin);
  nlohmann::json schema = published ? std::move(*published) : declaration.input_schema;
  if (schema.is_object()) schema = tool_kit::without_module_argument(std::move(schema));
  return value_of(schema);
}

std::vector<json::Value> module_tool_definitions(const std::vector<dispatch::ToolDeclaration>& declarations) {
  // Pointers into declarations, so sorting moves no schemas; they hold because the list is neither
  // changed nor freed before the loop at the end has read them.
  std::vector<const dispatch::ToolDeclaration*> offered;
  std::vector<std::string> refused;
  for (const auto& d : declarations) {
    // These two are passed over silently, while a name the provider refuses is collected for the
    // warning below.
    if (d.name == "find_tools" || d.name == "use_tool") continue;
    // One name the provider refuses fails every request of the reply; such
    // a tool stays reachable through use_tool.
    if (!ai::model_call::is_model_tool_name(d.name)) {
      refused.push_back(d.name);
      continue;
    }
    offered.push_back(&d);
  }
  if (!refused.empty()) warn_refused_tool_names(refused);
  // Orders by name, so the list does not depend on the order of the catalogue, except that
  // declarations sharing a name keep their order there.
  std::stable_sort(
      offered.begin(), offered.end(),
      [](const dispatch::ToolDeclaration* a, const dispatch::ToolDeclaration* b) { return a->name < b->name; });
  std::vector<json::Value> out;
  out.reserve(offered.size());
  for (const auto* d : offered) {
    out.push_back(tool_definition(
        d->name, dispatch::first_nonblank_line(dispatch::join_summary_description(d->summary, d->description)),
        model_input_schema(*d)));
  }
  return out;
}

// Adds the outbound tools to one of the two lists. Both must be complete beforehand, since a tool
// already in either keeps its name and the outbound one of that name is dropped.
void merge_outbound_tool_definitions(std::vector<json::Value>& module_list, std::vector<json::Value>& local_list,
                                     std::vector<json::Value> outbound) {
  // Holds copies of the names, not pointers, so it does not depend on the definitions in either
  // list staying where they are.
  std::vector<std::string> taken;
  for (const auto* list : {&module_list, &local_list}) {
    for (const auto& d : *list) {
      if (const auto* name = definition_name(d)) taken.push_back(*name);
    }
  }
  // Drops definitions without a name, with a name the provider refuses, or with a name already
  // taken. This comes before the count below, so dropped tools use up no room.
  std::erase_if(outbound, [&taken](const json::Value& d) {
    const auto* name = definition_name(d);
    return name == nullptr || !ai::model_call::is_model_tool_name(*name) ||
           std::find(taken.begin(), taken.end(), *name) != taken.end();
  });
  // The outbound tools go into one list together, never split. If the module list is two short of
  // kModuleToolsMax, two outbound tools join it; three go to the local list instead, and the
  // module list stays small enough for build_reply_context to choose kModuleTools.
  auto& into = module_list.size() + outbound.size() > ai::model_call::kModuleToolsMax ? local_list : module_list;
  std::move(outbound.begin(), outbound.end(), std::back_inserter(into));
}

namespace {

// The reply context's reads, in three strands of their own that wait on
// nothing of each other: the instructions (the bots settings, then both
// Cortex cards under them), the tools (the module's catalogue, then the
// outbound connections' tools), the model (the connection, then the
// runtime limits). Each holds its failure; the context is judged from them
// in the order the reads were once made one after another, so a reply
// fails with the same text as before.
struct InstructionReads {
  // Filled on every path through read_instructions that returns, so build_reply_context
  // dereferences it unasked. A failed settings read is held in here, while `failure` is for the
  // grants and cards.
  std::optional<std::expected<limit_settings::BotSettings, std::string>> settings;
  // Empty when the bot has no folder and also when a read failed; `failure` or the settings tell
  // the two apart.
  std::optional<ReplyCortex> cortex;
  std::optional<std::string> failure;
};

struct ToolReads {
  std::optional<std::string> failure;
  // Without tools there is no module list at all, not an empty one.
  std::optional<std::vector<json::Value>> module_list;
  // Filled even when tools are disabled, but it reaches the model request only if there is a
  // module list.
  std::vector<json::Value> local_list;
};

// `limits` stays empty when the connection failed, so the connection must be checked before the
// limits are dereferenced.
struct ModelReads {
  std::optional<std::expected<ai::provider::ResolvedConnection, std::string>> connection;
  std::optional<std::expected<limit_settings::AiRuntimeLimits, std::string>> limits;
};

struct GatheredReads {
  InstructionReads instructions;
  ToolReads tools;
  ModelReads model;
};

boost::asio::awaitable<InstructionReads> read_instructions(const ReplyRequest& request,
                                                           const request::RequestSession& session) {
  InstructionReads out;
  // Without a folder there is no own card to read, so just the settings are loaded and the system
  // text ends after the conduct sentence.
  if (request.folder.empty()) {
    auto reading_settings = limit_settings::load_bot_settings(session);
    out.settings = co_await std::move(reading_settings);
    co_return out;
  }
  ReplyCortex cards;
  cards.own_folder = "bots/" + request.folder + "/cortex/";
  // Both cards under the settings, their grants asked together: before the
  // reads in the settings' request, after them in one of their own.
  std::vector<std::string> paths{cards.own_folder + "README.md", std::string(kModuleCard)};
  auto asking = briefing::bot_settings_with_card_grants(session, paths);
  auto asked = co_await std::move(asking);
  out.settings = std::move(asked.settings);
  if (!*out.settings) co_return out;
  if (!asked.grants) {
    out.failure = std::move(asked.grants.error());
    co_return out;
  }
  // Needs the settings first, because their repo_context_chars is handed to the card reads; the
  // early return above makes sure they are there.
  auto reading = briefing::read_granted_cortex_cards(session, std::move(paths), std::move(*asked.grants), true,
                                                     (*out.settings)->repo_context_chars);
  auto read = co_await std::move(reading);
  if (!read) {
    out.failure = std::move(read.error());
    co_return out;
  }
  // The indexes follow the order of `paths`: the bot's own card first, the module's second.
  // Reordering `paths` alone would swap the cards in the system text without any error.
  cards.own_card = std::move((*read)[0]);
  cards.module_card = std::move((*read)[1]);
  out.cortex = std::move(cards);
  co_return out;
}

boost::asio::awaitable<ToolReads> read_tools(const ReplyRequest& request, const db::DbClient& client,
                                             const request::RequestSession& session) {
  ToolReads out;
  if (request.tools_enabled) {
    auto loading = dispatch::module_tool_catalogue(session);
    auto catalogue = co_await std::move(loading);
    if (!catalogue) {
      out.failure = std::move(catalogue.error().text);
      co_return out;
    }
    out.module_list = module_tool_definitions(catalogue->declarations);
  }
  // A definition missing one of its fields gets an empty text or an empty schema object in its
  // place, so a missing key does not throw here.
  for (const auto& d : dispatch::local_tool_definitions()) {
    out.local_list.push_back(tool_definition(d.value("name", ""), d.value("description", ""),
                                             value_of(d.value("input_schema", nlohmann::json::object()))));
  }
  // Runs after both lists are filled, since the merge compares names with both. With tools
  // disabled the outbound connections are not asked at all.
  if (out.module_list) {
    auto listing = outbound_tool_definitions(request, client, session);
    auto outbound_tools = co_await std::move(listing);
    merge_outbound_tool_definitions(*out.module_list, out.local_list, std::move(outbound_tools));
  }
  co_return out;
}

boost::asio::awaitable<ModelReads> read_model(const db::DbClient& client, const request::RequestSession& session) {
  ModelReads out;
  auto choosing = reply_connection(client, session);
  out.connection = co_await std::move(choosing);
  // With no connection there is no reply, so the limits are not asked for and stay empty.
  if (!*out.connection) co_return out;
  auto reading_limits = ai::store::load_ai_runtime_limits(client);
  out.limits = co_await std::move(reading_limits);
  co_return out;
}

// Passes references into all three coroutines, so request, client and session must outlive the
// await; build_reply_context waits for this coroutine before it goes on.
boost::asio::awaitable<GatheredReads> gather_reads(const ReplyRequest& request, const db::DbClient& client,
                                                   const request::RequestSession& session) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator waits for all three groups and yields their results in operand order, which the
  // bindings rely on. A failure held in a result does not cancel the others, so each group can
  // still be judged; an exception would cancel them and pass to the caller.
  auto [instructions, tools, model] = co_await (read_instructions(request, session) &&
                                                read_tools(request, client, session) && read_model(client, session));
  co_return GatheredReads{std::move(instructions), std::move(tools), std::move(model)};
}

}  // namespace

boost::asio::awaitable<std::expected<ReplyContext, std::string>> build_reply_context(
    const ReplyRequest& request, const request::RequestSession& session, tool_kit::ServiceContext context) {
  // Serves the connection, the limits and the listing of outbound tools; the settings, the cards
  // and the catalogue are read through the session.
  auto connecting = audit::audit_system_connection(context.service->config, session);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The three strands share the session: on a strand of their own they take
  // turns between requests, whatever executor the turn runs on.
  auto executor = co_await boost::asio::this_coro::executor;
  auto gathering = boost::asio::co_spawn(boost::asio::make_strand(executor), gather_reads(request, *client, session),
                                         boost::asio::use_awaitable);
  GatheredReads reads = co_await std::move(gathering);

  // From here the order of the checks decides which text a reply fails with. If the settings and
  // the connection both failed, the settings' text is returned, although the connection's may have
  // arrived first.
  auto& settings = *reads.instructions.settings;
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (reads.instructions.failure) co_return std::unexpected(std::move(*reads.instructions.failure));
  if (reads.tools.failure) co_return std::unexpected(std::move(*reads.tools.failure));
  auto& module_list = reads.tools.module_list;
  auto& local_list = reads.tools.local_list;

  // Looks in both lists because the merge may have put the outbound tools in either; one such tool
  // is enough to switch the capability sentence.
  const bool outbound = std::any_of(local_list.begin(), local_list.end(), is_outbound_definition) ||
                        (module_list && std::any_of(module_list->begin(), module_list->end(), is_outbound_definition));
  ReplyToolMode mode = ReplyToolMode::kDisabled;
  if (module_list) {
    // A catalogue of 1 to kModuleToolsMax tools, outbound ones included if they were merged into
    // it, is offered by name. An empty or larger one selects kFindTools, and no list at all leaves
    // kDisabled.
    const bool by_name = !module_list->empty() && module_list->size() <= ai::model_call::kModuleToolsMax;
    mode = by_name ? ReplyToolMode::kModuleTools : ReplyToolMode::kFindTools;
  }
  auto system = reply_system_text(request.bot_name, request.readme, reads.instructions.cortex,
                                  settings->system_prompt_chars, mode, outbound);
  if (!system) co_return std::unexpected(std::move(system.error()));

  std::vector<json::Value> messages;
  for (const auto& m : bot_turn::model_messages_from_history(request.history)) {
    messages.push_back(bot_turn::text_message_json(m));
  }

  auto& connection = *reads.model.connection;
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  // An empty history, or one with nothing but bot rows and blanks, leaves no messages and is
  // refused here, before any model call.
  if (!valid_reply_messages(messages)) co_return std::unexpected(std::string(kNoUserMessage));
  // Engaged because the connection check above has passed; moved ahead of that check, this would
  // dereference an empty optional whenever the connection failed.
  auto& limits = *reads.model.limits;
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  // A second, fixed ceiling on the same text. When the settings allow more than kSystemTextMax, a
  // text between the two sizes passes reply_system_text and is stopped here.
  if (text::code_point_count(*system) > kSystemTextMax) co_return std::unexpected(std::string(kSystemTextMaxExceeded));

  ReplyContext out;
  out.system = std::move(*system);
  out.messages = std::move(messages);
  // Without a module list the tools stay empty, local ones included, which matches the system
  // text's statement that tools are disabled.
  if (module_list) {
    out.tools = ai::model_call::model_tool_list(std::span<const json::Value>(local_list),
                                                std::span<const json::Value>(*module_list));
  }
  out.connection = std::move(*connection);
  out.limits = *limits;
  co_return out;
}

// Compares whole texts, so a reason with anything added to it is not recognised. The view returned
// is the matching constant, not the argument, and so does not depend on the caller's string; any
// other reason, such as a failed catalogue read, gives an empty view.
std::string_view actionable_start_reason(std::string_view reason) {
  for (const auto text : {kRepliesNotConfigured, kRepliesConnectionMissing, kRepliesNeedAnthropic,
                          kInstructionsSizeExceeded, kSystemTextMaxExceeded, kNoUserMessage}) {
    if (reason == text) return text;
  }
  return {};
}

}  // namespace kavro::bot_turn
