#pragma once
// Undoing an account that a failed admission created in a target module:
// the row is proven to be that admission's (same origin link, same target
// lifetime), then exactly what its creation wrote goes (the home's README and
// Cortex files, the folders they made once they are empty, its path grants
// and the row itself), and the row's absence is confirmed. Files that were
// in the home before, or arrived after, stay.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "registry/module_chain.hpp"

namespace kavro::session {

struct CreatedAccount {
  std::string user;         // "user:<token>", the caller's id where it signed in
  std::string origin_link;  // the row's root_subject
  std::string incarnation;  // the target's lifetime, the row's module_incarnation
};

// `target` is the service's own client of the target database (the one the
// account was created with); `chain` locates the target's folder on disk
// below the client's module root. Success also for a row that is already
// gone. Failure texts: "subject is not a user record", the row check's
// database error (a row of another origin or lifetime refuses), "home key
// missing: {json}", "home files: {}", "access grants: {}", "user row: {}",
// "confirm: {}", "user row remained after delete: {json}". Steps already
// taken stay taken. Empty folders that cannot be removed are left: they only
// keep the next account of this key out of that home.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> remove_descendant_account(
    const db::DbClient& target, const CreatedAccount& account, const registry::ModuleChain& chain);

}  // namespace kavro::session
