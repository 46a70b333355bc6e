#include "module_tools/pack_bots.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_tools/file_change_bodies.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "pack/pack_bots.hpp"

namespace kavro::module_tools {
namespace {

json::Value bot_text(std::string_view text) { return json::Value::string(std::string(text)); }

nlohmann::json connection_entry(const pack::PackConnection& connection, const json::Value& saved) {
  nlohmann::json entry{{"name", connection.name}, {"auth", "oauth"}, {"credential", nullptr}};
  if (!saved.is_object()) return entry;
  // The saved object's members keep their JSON form, whatever their type.
  if (const auto* auth = saved.find("auth")) entry["auth"] = json::to_nlohmann(*auth);
  if (const auto* credential = saved.find("credential")) {
    entry["credential"] = json::to_nlohmann(*credential);
  }
  return entry;
}

// Why one bot was not saved. A failure the database layer reported itself
// (an answer it refused or could not read, a statement it could not send)
// leaves the outcome known; a transport's failure leaves it in doubt.
struct BotFailure {
  std::string text;
  bool reported = false;
};

BotFailure query_failure(std::string text, const module::ModuleSubstrateError& failure) {
  using Kind = error::LibError::Kind;
  const auto* cause = module::database_cause(failure);
  return {std::move(text), cause != nullptr && (cause->kind == Kind::kDb || cause->kind == Kind::kTransactionConflict)};
}

// The failure of one bot, or its entry.
boost::asio::awaitable<std::expected<nlohmann::json, BotFailure>> save_one_bot(const request::RequestSession& session,
                                                                               const pack::PackBot& bot) {
  // Bindings are named before each co_await: g++ 12 miscompiles a braced
  // temporary inside one.
  request::Bindings by_name;
  by_name.emplace_back("name", bot_text(bot.name));
  auto existing = co_await request::request_query(session, "RETURN fn::bot_by_name($name);", by_name);
  if (!existing) co_return std::unexpected(query_failure(existing.error().text(), existing.error()));
  const bool create = existing->is_null();
  // The bot functions take the name alone: a bot's instructions live in its
  // folder's README.md, which the kernel refuses to take as an argument.
  std::vector<json::Member> name_only;
  name_only.push_back({"name", bot_text(bot.name), {}});
  request::Bindings bot_args;
  bot_args.emplace_back("args", json::Value::object(std::move(name_only)));
  const std::string statement = create ? "RETURN fn::bot_create($args);" : "RETURN fn::bot_edit($args);";
  auto saved = co_await request::request_query(session, statement, bot_args);
  if (!saved) {
    co_return std::unexpected(
        query_failure("pack bot " + bot.name + " was not saved: " + saved.error().text(), saved.error()));
  }
  // A new bot's README.md is written from the pack's instructions; an
  // existing bot's README.md is the module's own and stays as it is.
  if (create) {
    const auto* key = saved->is_object() ? saved->find("key") : nullptr;
    if (key == nullptr || !key->is_string() || key->as_string().empty()) {
      co_return std::unexpected(BotFailure{"pack bot " + bot.name + " was saved without a folder key"});
    }
    tool_kit::CreateFileArgs readme{session.ns, "bots/" + key->as_string() + "/README.md", bot.instructions + "\n"};
    auto written = co_await file_tools::create_file_body(std::move(readme), session);
    if (!written)
      co_return std::unexpected(
          BotFailure{"pack bot " + bot.name + " instructions were not written: " + written.error()});
  }
  auto connections = nlohmann::json::array();
  for (const auto& connection : bot.connections) {
    request::Bindings connection_args;
    connection_args.emplace_back("args", pack::pack_bot_to_json(connection, bot.name));
    auto answer = co_await request::request_query(session, "RETURN fn::bot_mcp_save($args);", connection_args);
    if (!answer) {
      co_return std::unexpected(query_failure(
          "pack connection " + connection.name + " was not saved: " + answer.error().text(), answer.error()));
    }
    connections.push_back(connection_entry(connection, *answer));
  }
  nlohmann::json entry = nlohmann::json::object();
  entry["pack"] = bot.pack;
  entry["slug"] = bot.file;
  entry["name"] = bot.name;
  entry["action"] = std::string(create ? "create" : "edit");
  entry["connections"] = std::move(connections);
  co_return entry;
}

}  // namespace

json::Value named_summary_json(std::string_view name, std::string_view summary, std::string_view readme) {
  std::vector<json::Member> members;
  members.push_back({"name", bot_text(name), {}});
  members.push_back({"readme", bot_text(readme), {}});
  members.push_back({"summary", bot_text(summary), {}});
  return json::Value::object(std::move(members));
}

boost::asio::awaitable<std::expected<void, std::string>> save_pack_bots(const request::RequestSession& session,
                                                                        const std::filesystem::path& module_root,
                                                                        nlohmann::json& result) {
  auto bots = pack::list_pack_bots(module_root);
  if (!bots) co_return std::unexpected(std::move(bots.error()));
  auto entries = nlohmann::json::array();
  for (const auto& bot : *bots) {
    auto entry = co_await save_one_bot(session, bot);
    if (!entry) {
      if (entry.error().reported && session.uncertain) session.uncertain->store(false);
      result["bots"] = std::move(entries);
      result["bots_error"] = std::move(entry.error().text);
      co_return std::expected<void, std::string>{};
    }
    entries.push_back(std::move(*entry));
  }
  if (!entries.empty()) result["bots"] = std::move(entries);
  co_return std::expected<void, std::string>{};
}

}  // namespace kavro::module_tools
