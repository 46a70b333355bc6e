#pragma once
// Defining a record access again, even exactly as it stands, gives it a new
// signing key: every token it issued ends. The sync applies a changed file
// whole, so a file that also holds an access would end every session of the
// module at each change of anything beside it. A file the sync applies again
// therefore carries each access whose definition the database already has
// as DEFINE ACCESS IF NOT EXISTS, which the tool leaves as it is; an access
// whose definition changes is defined anew, and its tokens end.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"

namespace kavro::schema_apply {

// Whether defining `statement` (one DEFINE ACCESS, comment-free, without its
// ';') would leave the database's access `name` as it is. The engine
// answers: the statement runs in a transaction that then fails, so nothing
// changes. An access the database lacks, a statement naming its own key and
// any failure answer no.
[[nodiscard]] boost::asio::awaitable<bool> access_definition_unchanged(const db::DbClient& client,
                                                                       std::string_view name,
                                                                       std::string_view statement);

// `text` with every DEFINE ACCESS whose definition the database already has
// written as DEFINE ACCESS IF NOT EXISTS; the text itself when there is none.
[[nodiscard]] boost::asio::awaitable<std::string> keep_unchanged_accesses(const db::DbClient& client, std::string text);

}  // namespace kavro::schema_apply
