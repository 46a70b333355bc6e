#pragma once
// The root registry keeps its own form of the account table (the registry
// account text: a required name every member sees, the home module, creation
// and change times, the public profile with names). The kernel's account
// files define the same table in the form every other module has, so the
// root's sync is given those files with the root's form laid over them: a
// definition the registry text also makes is its statement there, and what
// only the registry text defines joins the kernel's account table file. A
// change to the kernel's account files or to the registry text then reaches
// an existing root through its ordinary apply, judged against the form it
// really has, and never puts the kernel's form back over the root's.

#include <map>
#include <string>
#include <string_view>

#include "db/db_client.hpp"

namespace kavro::schema_apply {

// The schema source, relative to the schema project, that takes the
// definitions only the registry account text makes.
inline constexpr std::string_view kRootAccountTableSource = "database/schema/020_tables/user/010_table.surql";

// Whether `client` is the root registry's database (its namespace is the
// root's address).
[[nodiscard]] bool is_root_registry(const db::DbClient& client);

// `sources`: schema sources by their key relative to the schema project
// ("database/schema/…"), as the sync reads them. Gives the kernel files whose
// text the root's form changes, with that text; files it leaves as they are
// are not listed. Pure.
[[nodiscard]] std::map<std::string, std::string> lay_root_account_form(
    const std::map<std::string, std::string>& sources);

// Whether two definition statements say the same, OVERWRITE, comments and the
// spacing outside quotes aside.
[[nodiscard]] bool same_definition(std::string_view a, std::string_view b);

}  // namespace kavro::schema_apply
