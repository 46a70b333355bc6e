/*
 * Turns guard outcomes into exit statuses, with 1 for a halt without a code.
 */
#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

int exit_status(const Halt& halt) { return halt.code ? *halt.code : 1; }

int exit_status(const GuardResult& result) { return result ? 0 : exit_status(result.error()); }

}  // namespace kavro::schema_guard
