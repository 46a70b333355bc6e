/*
 * Wraps a SurrealQL keyword in the ScopeChangeRejected error; it only builds the value, so the
 * caller must return it.
 */
#include "module/scope_change.hpp"

#include <fmt/format.h>

namespace kavro::module {

ModuleSubstrateError scope_change_rejected(std::string_view keyword) {
  return substrate::ScopeChangeRejected{
      fmt::format("raw SurrealQL scope changes are not available through MCP ({}); request scope comes from the "
                  "authenticated database connection",
                  keyword)};
}

}  // namespace kavro::module
