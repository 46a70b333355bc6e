/*
 * Lines the four reported facts up with the two expected names and passes them in turn to
 * module::expect_session_field, returning its first error.
 */
#include "registry/attested_database.hpp"

#include "module/session_field.hpp"

namespace kavro::registry {

std::expected<void, module::ModuleSubstrateError> check_attested_database(const AttestedDatabase& attested,
                                                                          std::string_view expected_namespace,
                                                                          std::string_view expected_database) {
  struct Check {
    std::string_view label;
    // Borrowed from the attestation, not copied; the table lives no longer than this call.
    const std::optional<std::string>& value;
    std::string_view expected;
  };
  const Check checks[] = {
      {"namespace", attested.ns, expected_namespace},
      {"session namespace", attested.session_namespace, expected_namespace},
      {"database", attested.database, expected_database},
      {"session database", attested.session_database, expected_database},
  };
  // The table's order decides what is reported: if both namespace and database differ, the caller
  // hears about the namespace.
  for (const auto& c : checks) {
    auto ok = module::expect_session_field(c.label, c.value, c.expected);
    if (!ok) return ok;
  }
  return {};
}

}  // namespace kavro::registry
