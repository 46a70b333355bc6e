#pragma once
// Whether a signed-in session really stands in the namespace and database it
// was opened for, by the four facts the database reports about it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "module/module_substrate_error.hpp"

namespace kavro::registry {

// What a session attestation reports of its scope; an absent fact is one the
// database did not give.
struct AttestedDatabase {
  std::optional<std::string> ns;                 // session::ns()
  std::optional<std::string> session_namespace;  // $session.ns
  std::optional<std::string> database;           // session::db()
  std::optional<std::string> session_database;   // $session.db
};

// The first SessionMismatch, checked in the order "namespace", "session
// namespace", "database", "session database".
[[nodiscard]] std::expected<void, module::ModuleSubstrateError> check_attested_database(
    const AttestedDatabase& attested, std::string_view expected_namespace, std::string_view expected_database);

}  // namespace kavro::registry
