#include "registry/root_account.hpp"

#include <string_view>

#include "db/connection.hpp"
#include "db/query.hpp"

namespace kavro::registry {
namespace {

constexpr std::string_view kHomeOccupied = "user home destination is occupied";
constexpr std::string_view kHomeKeyTaken = "user_home_key_unique";
constexpr std::string_view kEmailTaken = "user_email_unique";
// The account table's default picks the next free home key of the name,
// as it does for every road that creates accounts; a second try covers an
// account of the same name created between that pick and the write.
constexpr int kCreateAttempts = 3;

constexpr std::string_view kCreate = R"(RETURN {
  LET $incarnation = module:root.incarnation;
  IF $incarnation = NONE { THROW "the root module is not placed in this database" };
  RETURN (CREATE ONLY type::record('user', $id) SET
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
};)";

bool home_taken(const error::LibError& error) {
  const auto text = error.text();
  return text.find(kHomeOccupied) != std::string::npos || text.find(kHomeKeyTaken) != std::string::npos;
}

}  // namespace

bool is_email_taken(const error::LibError& error) { return error.text().find(kEmailTaken) != std::string::npos; }

boost::asio::awaitable<std::expected<CreatedRootAccount, error::LibError>> create_root_account(
    const db::DbClient& client, RootAccount account) {
  std::expected<db::QueryStatementResult, error::LibError> created = std::unexpected(error::LibError::db(""));
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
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
  out.home_key = created->is_string() ? created->as_string() : std::string();
  co_return out;
}

}  // namespace kavro::registry
