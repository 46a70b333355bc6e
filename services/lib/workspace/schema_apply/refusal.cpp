/*
 * Builds every refusal by putting kRefusalPrefix before the text, so schema_refused("x") reads
 * "schema_migration: refused: x"; the three source errors go through schema_refused and carry the
 * prefix too.
 */
#include "schema_apply/refusal.hpp"

namespace kavro::schema_apply {
using error::LibError;

LibError schema_refused(std::string_view text) { return LibError::db(std::string(kRefusalPrefix) + std::string(text)); }
LibError schema_refused_owned(std::string text) { return LibError::db(std::string(kRefusalPrefix) + text); }
LibError schema_source_read_error() { return schema_refused("cannot read schema source"); }
LibError schema_source_prepare_error() { return schema_refused("cannot prepare schema source"); }
LibError schema_source_utf8_error() { return schema_refused("schema source is not UTF-8"); }

}  // namespace kavro::schema_apply
