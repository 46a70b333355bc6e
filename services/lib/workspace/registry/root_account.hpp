#pragma once
// A person's account in the root module as the operator's tools make one
// (the placed administrator, `kavro user-add`): bound to the root module's
// lifetime and to its own subject, as an account the signed-in account road
// makes, so it signs in and is admitted to the root as what it was made.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::registry {

struct RootAccount {
  std::string id;  // the record id's part after "user:", a plain identifier
  std::string name;
  std::string email;     // stored as given (callers normalise it)
  std::string password;  // reaches the database only as a binding
  bool is_admin = false;
};

struct CreatedRootAccount {
  std::string home_key;   // the account's home folder is users/<home_key>
  bool numbered = false;  // the plain key was taken, so a numbered one was used
};

// Creates the account through a root-signed-in client on the root module's
// database. The account table derives the home key: a key that another
// account holds or whose home holds files gives way to the first free
// numbered one ("name-2", "name-3", …), so a new account never takes over an
// earlier one's home, as on every other road that makes accounts.
// kDb with "the root module is not placed in this database" when
// module:root has no lifetime; kDb with the database's text otherwise (a
// taken e-mail address names the index user_email_unique).
[[nodiscard]] boost::asio::awaitable<std::expected<CreatedRootAccount, error::LibError>> create_root_account(
    const db::DbClient& client, RootAccount account);

// Whether a failure of create_root_account is the address being taken.
[[nodiscard]] bool is_email_taken(const error::LibError& error);
// The same of the database's failure text of any CREATE of a `user` row:
// the database names the unique index of the address (user_email_unique),
// and gives no code for it.
[[nodiscard]] bool names_taken_email(std::string_view database_text);

}  // namespace kavro::registry
