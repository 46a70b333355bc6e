#include "registry/root_account.hpp"

#include <string_view>

#include "db/connection.hpp"
#include "db/query.hpp"

namespace kavro::registry {
namespace {

constexpr std::string_view kHomeOccupied = "user home destination is occupied";
constexpr std::string_view kHomeKeyTaken = "user_home_key_unique";
constexpr std::string_view kEmailTaken = "user_email_unique";
// Twenty keys is more homes of one name than a hand-made root holds; past
// them the database's refusal is the answer.
constexpr int kNumberedHomeKeys = 20;

// `$number` 0 leaves the home key to the account table's default (a slug of
// the name); the numbered form is that slug with "-<number>".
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
    module_incarnation = $incarnation,
    home_key = IF $number = 0 { NONE } ELSE {
      string::concat(string::slug(string::replace($name ?? string::split($email, '@')[0], /_+/, ' ')), '-', <string> $number)
    }
    RETURN VALUE home_key);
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
  int number = 0;
  for (; number <= kNumberedHomeKeys; number = number == 0 ? 2 : number + 1) {
    auto creating = db::query_statement(db::QueryBindings(client, std::string(kCreate))
                                            .bind("id", account.id)
                                            .bind("name", account.name)
                                            .bind("email", account.email)
                                            .bind("password", account.password)
                                            .bind("is_admin", account.is_admin)
                                            .bind("root_subject", "user:" + account.id)
                                            .bind("number", number));
    created = co_await std::move(creating);
    if (created || !home_taken(created.error()) || is_email_taken(created.error())) break;
  }
  if (!created) co_return std::unexpected(std::move(created.error()));
  CreatedRootAccount out;
  out.home_key = created->is_string() ? created->as_string() : std::string();
  out.numbered = number != 0;
  co_return out;
}

}  // namespace kavro::registry
