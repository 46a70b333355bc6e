/*
 * Joins statements into one script and posts it to the server's import path for a module's system
 * database. import_pack_surql first checks the module path, opens the system connection and
 * confirms which namespace and database it points at; only then does it fetch a token and send the
 * script through post_import_request. A 401 answer can lead to one new sign-in and one resend of
 * the same script, and a final status outside 200 to 299 becomes an error text.
 */
#include "pack/pack_import.hpp"

#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "http/http_client.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace asio = boost::asio;
using error::LibError;

namespace {

// Bytes of a refused import's answer carried into the error.
constexpr std::size_t kAnswerExcerptBytes = 300;

}  // namespace

// With the statements "A;" and "B;\n" the result is "OPTION IMPORT;\nA;\nB;\n": a line feed is
// added only where one is missing. This keeps a trailing line comment in one statement from
// swallowing the start of the next.
std::string surql_import_script(const std::vector<std::string>& statements) {
  std::string script = "OPTION IMPORT;\n";
  for (const auto& s : statements) {
    script += s;
    if (!s.ends_with('\n')) script += '\n';
  }
  return script;
}

asio::awaitable<std::expected<ImportAnswer, LibError>> post_import_request(const db::DbClient& client,
                                                                           const db::TokenPtr& token,
                                                                           std::string_view text) {
  http::ClientRequest req;
  req.method = "POST";
  // The origin is dereferenced without a test, so the client must already carry one; the token
  // pointer below has the same precondition.
  req.origin = *client.origin;
  req.target = client.origin->base_path + "/import";
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Content-Type", "text/plain");
  req.headers.emplace_back("Authorization", "Bearer " + token->text);
  req.headers.emplace_back("Surreal-NS", client.ns);
  req.headers.emplace_back("Surreal-DB", client.database);
  req.body = std::string(text);
  auto res = co_await client.http->send(req);
  if (!res) co_return std::unexpected(LibError(std::move(res.error())));
  co_return ImportAnswer{static_cast<std::uint16_t>(res->status), text::to_utf8_lossy(std::move(res->body))};
}

asio::awaitable<std::expected<void, std::string>> import_pack_surql(const PackImportModule& module,
                                                                    const config::EnvConfig& config,
                                                                    const std::vector<std::string>& statements) {
  if (statements.empty()) co_return std::expected<void, std::string>{};
  const auto dir = module::repo_target_disk_path(module.target);
  if (!text::is_valid_utf8(dir.native())) co_return std::unexpected(std::string("pack: module path is not UTF-8"));
  // A copy is changed so that the connection is opened for this module's directory while the
  // caller's config keeps its own root.
  auto module_config = config;
  module_config.module_root = dir.string();
  auto client = co_await db::module_system_connection(module_config, module.system_namespace, module.system_database);
  if (!client) co_return std::unexpected(std::string("pack: cannot open this module's system database"));
  // The script changes whatever database the connection points at, so both names must match the
  // module before a token is requested or anything is sent.
  if (client->ns != module.system_namespace || client->database != module.system_database) {
    co_return std::unexpected(std::string("pack: system connection is not this module"));
  }
  const auto script = surql_import_script(statements);
  const auto failed = [](const LibError& e) { return "pack: removal failed: " + e.text(); };

  auto token = co_await db::bearer_token(*client);
  if (!token) co_return std::unexpected(failed(token.error()));
  auto answer = co_await post_import_request(*client, *token, script);
  if (!answer) co_return std::unexpected(failed(answer.error()));
  // Without stored credentials there is nothing to sign in with, so a 401 then falls through to
  // the status check below and is reported as a refused import.
  if (answer->status == 401 && client->credentials) {
    auto fresh = co_await db::sign_in_again(*client);
    if (!fresh) co_return std::unexpected(failed(fresh.error()));
    // The resend happens once; a second 401 is handled like any other refusal, so a rejected
    // sign-in cannot loop.
    answer = co_await post_import_request(*client, *fresh, script);
    if (!answer) co_return std::unexpected(failed(answer.error()));
  }
  if (answer->status < 200 || answer->status > 299) {
    const auto excerpt = text::cut_at_char_boundary(answer->body, kAnswerExcerptBytes);
    co_return std::unexpected(failed(LibError::db("import failed: " + std::string(excerpt))));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace kavro::pack
