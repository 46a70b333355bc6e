/*
 * Manages which git connection packs use, and retires an older token kept as a plain setting. Both
 * live as rows of module_env in group 'git', reached through the read, save and remove functions
 * here, which share pack_setting_statement for their error texts. run_pack_credential_action is
 * the entry: it removes the token, adopts it as a connection, or passes the requested name to
 * choose_pack_connection. Successful paths end in pack_connection_status, which reads the rows
 * again, so the answer shows what is stored and not what was asked for.
 */
#include "pack_tools/pack_connection.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "git_run/module_git_error.hpp"
#include "github_enrollment/github_enrollment.hpp"
#include "module_git/connection_actions.hpp"
#include "module_git/connection_book.hpp"
#include "text/utf8.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::pack_tools {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kPackConnectionReadFailed = "pack: the connection could not be read";
constexpr std::string_view kPackConnectionSaveFailed = "pack: the connection could not be saved";
constexpr std::string_view kPackConnectionRemoveFailed = "pack: the connection could not be removed";
constexpr std::string_view kPackConnectionNotUsable = "pack: the connection is not usable";
// Counted in UTF-8 bytes, not characters.
constexpr std::size_t kPackConnectionNameLimit = 160;

// Binds $name, which the read, save and remove statements all use; the save adds $value itself.
request::Bindings pack_setting_bindings(std::string name) {
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(std::move(name)));
  return bindings;
}

// The statement's answer; its own error text when the database refused it,
// else `failure`.
boost::asio::awaitable<std::expected<json::Value, std::string>> pack_setting_statement(request::RequestSession& session,
                                                                                       std::string sql,
                                                                                       request::Bindings bindings,
                                                                                       std::string_view failure) {
  auto answer = co_await request::request_query(session, std::move(sql), bindings);
  if (answer) co_return std::move(*answer);
  if (auto text = tool_kit::answered_statement_text(answer.error(), session))
    co_return std::unexpected(std::move(*text));
  co_return std::unexpected(std::string(failure));
}

// Control characters (below 32, 127 to 159) and Unicode white space.
bool usable_pack_connection_name(std::string_view name) {
  // These are the code points that make a name unusable, along with the plain space (32) and the
  // no-break space (160); "my pack" is therefore refused. Text that fails to decode is refused
  // too. An empty name would pass, so callers have to deal with it first.
  if (name.size() > kPackConnectionNameLimit) return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto c = text::next_code_point(name, at);
    if (!c || *c < 33 || (*c >= 127 && *c <= 160) || text::is_unicode_whitespace(*c)) return false;
  }
  return true;
}

// Mode and name are echoed as the caller sent them, untrimmed, with null for an absent one.
boost::asio::awaitable<std::expected<std::string, std::string>> pack_credential_result(const tool_kit::PackArgs& args,
                                                                                       njson status) {
  njson out{{"action", "credential"},
            {"mode", args.mode ? njson(*args.mode) : njson(nullptr)},
            {"name", args.name ? njson(*args.name) : njson(nullptr)},
            {"result", std::move(status)}};
  try {
    // dump throws on a string that is not valid UTF-8, which an echoed argument could be. By this
    // point the settings have already been changed, so this error does not mean that nothing
    // happened.
    co_return out.dump();
  } catch (const njson::exception&) {
    co_return std::unexpected(std::string("pack: result unavailable"));
  }
}

// The leftover token turned into the connection "connection:pack" and
// selected; the token row goes only once the connection is saved.
boost::asio::awaitable<std::expected<njson, std::string>> adopt_pack_token(request::RequestSession& session,
                                                                           const std::filesystem::path& root) {
  auto token = co_await read_pack_git_setting(session, std::string(kPackGitToken));
  if (!token) co_return std::unexpected(std::move(token.error()));
  // No token also covers a row holding an empty string. The delete clears such a row and does
  // nothing when there is none, so adopting with nothing to adopt simply reports the status.
  if (!*token) {
    auto removed = co_await remove_pack_git_setting(session, std::string(kPackGitToken));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return co_await pack_connection_status(session);
  }
  auto checking =
      async::run_blocking([root] { return module_git::resolve_connection_choice(root, kPackConnectionId); });
  auto checked = co_await std::move(checking);
  // There are two layers: the outer result tells whether the blocking call ran, the inner one
  // whether the connection resolved.
  if (!checked) co_return std::unexpected(std::string(kPackConnectionReadFailed));
  // An existing connection is never overwritten by the leftover token.
  if (*checked) {
    co_return std::unexpected(std::string(
        "The pack connection already exists. Select it, or remove it in Settings → Git. The saved pack token was "
        "left in place."));
  }
  // Only a book that was read and lists no pack connection lets the token
  // in: an unreadable book would fail the save after the secret was stored.
  const auto& why = checked->error();
  if (why.code == git_run::ModuleGitErrc::kConnectionRemoved) {
    co_return std::unexpected(std::string(
        "The pack connection was removed. Select another connection. The saved pack token was left in place."));
  }
  if (why.code != git_run::ModuleGitErrc::kConnectionUnknown) co_return std::unexpected(why.message);

  const std::string reference = "secret:" + module_git::github_env_key(kPackConnectionId);
  auto storing =
      github_enrollment::store_git_secret(session, std::string(kPackConnectionId), std::move(**token), reference);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // An empty inner result counts as a failed save, because save_connection below needs the
  // credential value it would hold.
  if (!*stored) co_return std::unexpected(std::string(kPackConnectionSaveFailed));
  auto saving = async::run_blocking([root, credential = **stored] {
    return module_git::save_connection(root, kPackConnectionId, kPackConnectionLabel, credential);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::string(kPackConnectionSaveFailed));
  if (!*saved) co_return std::unexpected(std::move(saved->error().message));
  auto removed = co_await remove_pack_git_setting(session, std::string(kPackGitToken));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Selecting comes last, when the connection is already in the book. If only this step fails, the
  // connection can still be selected by its id through choose_pack_connection.
  auto chosen =
      co_await save_pack_git_setting(session, std::string(kPackGitConnection), std::string(kPackConnectionId));
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return co_await pack_connection_status(session);
}

}  // namespace

// Answers the value, or nothing when the setting is not set; an error means that the read itself
// failed.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_pack_git_setting(
    request::RequestSession& session, std::string name) {
  auto value = co_await pack_setting_statement(
      session, "RETURN (SELECT VALUE value FROM module_env WHERE name = $name AND group = 'git')[0];",
      pack_setting_bindings(std::move(name)), kPackConnectionReadFailed);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // Null and the empty string both read as not set, while any other non-string value is a read
  // failure.
  if (value->is_null()) co_return std::nullopt;
  if (!value->is_string()) co_return std::unexpected(std::string(kPackConnectionReadFailed));
  if (value->as_string().empty()) co_return std::nullopt;
  co_return value->as_string();
}

boost::asio::awaitable<std::expected<void, std::string>> save_pack_git_setting(request::RequestSession& session,
                                                                               std::string name, std::string value) {
  auto bindings = pack_setting_bindings(std::move(name));
  bindings.emplace_back("value", json::Value::string(std::move(value)));
  // Name and group both: a custom secret of the same name stays where it is.
  // The unique name then keeps the new row out and the statement answers no
  // row, which is a failed save, not a saved one.
  auto done = co_await pack_setting_statement(
      session,
      "UPSERT module_env SET name = $name, value = $value, group = 'git' WHERE name = $name AND group = 'git' "
      "RETURN id;",
      std::move(bindings), kPackConnectionSaveFailed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!done->is_array() || done->items().empty()) co_return std::unexpected(std::string(kPackConnectionSaveFailed));
  co_return std::expected<void, std::string>{};
}

// Removing a setting that has no row succeeds, so callers need not look first. The group condition
// spares a row of the same name in another group.
boost::asio::awaitable<std::expected<void, std::string>> remove_pack_git_setting(request::RequestSession& session,
                                                                                 std::string name) {
  auto done = co_await pack_setting_statement(session, "DELETE module_env WHERE name = $name AND group = 'git';",
                                              pack_setting_bindings(std::move(name)), kPackConnectionRemoveFailed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

// Only the token's presence is reported, never its value, and the local copy is dropped before the
// next query. With a token and no selection the result is {"connection":null,"legacy":true}.
boost::asio::awaitable<std::expected<njson, std::string>> pack_connection_status(request::RequestSession& session) {
  auto token = co_await read_pack_git_setting(session, std::string(kPackGitToken));
  if (!token) co_return std::unexpected(std::move(token.error()));
  const bool legacy = token->has_value();
  token->reset();
  auto connection = co_await read_pack_git_setting(session, std::string(kPackGitConnection));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return njson{{"connection", *connection ? njson(**connection) : njson(nullptr)}, {"legacy", legacy}};
}

// An absent name changes nothing and only reports, a blank one clears the selection, and any other
// is trimmed and selected, so " team " is saved as "team".
boost::asio::awaitable<std::expected<njson, std::string>> choose_pack_connection(
    request::RequestSession& session, std::optional<std::string> connection) {
  if (!connection) co_return co_await pack_connection_status(session);
  std::string name(text::trim_unicode(*connection));
  if (name.empty()) {
    auto cleared = co_await remove_pack_git_setting(session, std::string(kPackGitConnection));
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return co_await pack_connection_status(session);
  }
  if (!usable_pack_connection_name(name)) co_return std::unexpected(std::string(kPackConnectionNotUsable));
  const auto root = module::repo_target_disk_path(session.repo_target());
  // The name has to resolve before it is saved, so a failed lookup leaves the earlier selection in
  // place. The lambda takes its own copies because it runs outside this coroutine, and `name` is
  // still needed for the save.
  auto resolving = async::run_blocking([root, name] { return module_git::resolve_connection_choice(root, name); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::string(kPackConnectionReadFailed));
  if (!*resolved) co_return std::unexpected(std::move(resolved->error().message));
  auto saved = co_await save_pack_git_setting(session, std::string(kPackGitConnection), std::move(name));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await pack_connection_status(session);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_pack_credential_action(
    const tool_kit::PackArgs& args, request::RequestSession& session, std::filesystem::path root) {
  // A token with real content is refused before any setting is touched; a blank one goes on and,
  // without a mode, asks for removal below.
  if (args.token && !text::trim_unicode(*args.token).empty()) {
    co_return std::unexpected(std::string(kPackTokenRefused));
  }
  const std::string mode = args.mode ? std::string(text::trim_unicode(*args.mode)) : std::string();
  std::expected<njson, std::string> status;
  if (mode.empty() || mode == "remove") {
    // Without a mode, a token of "" deletes the stored token just as "remove" does, while an
    // absent token leaves it alone. The delete precedes the choice, so the status already shows
    // legacy as false, and a name refused afterwards does not bring the token back.
    if (mode == "remove" || args.token) {
      auto removed = co_await remove_pack_git_setting(session, std::string(kPackGitToken));
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    status = co_await choose_pack_connection(session, args.connection);
  } else if (mode == "adopt") {
    // The requested connection name is not used here, since adopting selects the pack connection
    // itself.
    status = co_await adopt_pack_token(session, root);
  } else {
    co_return std::unexpected(std::string("pack: credential mode is adopt or remove"));
  }
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return co_await pack_credential_result(args, std::move(*status));
}

}  // namespace kavro::pack_tools
