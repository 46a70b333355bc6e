#include "registry/root_account.hpp"

#include <string_view>

#include "db/connection.hpp"
#include "db/query.hpp"

namespace kavro::registry {
namespace {

constexpr std::string_view kHomeOccupied = "user home destination is occupied";
constexpr std::string_view kHomeKeyTaken = "user_home_key_unique";
constexpr std::string_view kEmailTaken = "user_email_unique";
// The account table gives the key, numbered past the accounts and homes that
// hold it; a second try only meets an account made meanwhile with the same
// key, and takes the next one.
constexpr int kAttempts = 3;

// The home key is the account table's: a slug of the name (of the address
// when the name has none), numbered when it is taken. The same slug, taken
// again here, tells whether it was.
constexpr std::string_view kCreate = R"(RETURN {
  LET $incarnation = module:root.incarnation;
  IF $incarnation = NONE { THROW "the root module is not placed in this database" };
  LET $key = (CREATE ONLY type::record('user', $id) SET
    name = $name,
    email = $email,
    password_hash = crypto::argon2::generate($password),
    is_admin = $is_admin,
    enabled = true,
    must_reset_password = false,
    home_module = module:root,
    root_subject = $root_subject,
    module_incarnation = $incarnation
    RETURN VALUE home_key);
  LET $named = string::slug(string::replace($name ?? '', /_+/, ' '));
  LET $plain = IF $named != '' { $named } ELSE { string::slug(string::replace(string::split($email, '@')[0], /_+/, ' ')) };
  RETURN { home_key: $key, numbered: $key != $plain };
};)";

bool home_taken(const error::LibError& error) {
  const auto text = error.text();
  return text.find(kHomeOccupied) != std::string::npos || text.find(kHomeKeyTaken) != std::string::npos;
}

}  // namespace

bool is_email_taken(const error::LibError& error) { return names_taken_email(error.text()); }

bool names_taken_email(std::string_view database_text) {
  return database_text.find(kEmailTaken) != std::string_view::npos;
}

boost::asio::awaitable<std::expected<CreatedRootAccount, error::LibError>> create_root_account(
    const db::DbClient& client, RootAccount account) {
  std::expected<db::QueryStatementResult, error::LibError> created = std::unexpected(error::LibError::db(""));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto creating = db::query_statement(db::QueryBindings(client, std::string(kCreate))
                                            .bind("id", account.id)
                                            .bind("name", account.name)
                                            .bind("email", account.email)
                                            .bind("password", account.password)
                                            .bind("is_admin", account.is_admin)
                                            .bind("root_subject", "user:" + account.id));
    created = co_await std::move(creating);
    if (created || !home_taken(created.error()) || is_email_taken(created.error())) break;
  }
  if (!created) co_return std::unexpected(std::move(created.error()));
  CreatedRootAccount out;
  if (const auto* key = created->find("home_key"); key != nullptr && key->is_string()) out.home_key = key->as_string();
  if (const auto* numbered = created->find("numbered"); numbered != nullptr && numbered->is_bool()) {
    out.numbered = numbered->as_bool();
  }
  co_return out;
}

}  // namespace kavro::registry
