/*
 * Maps each kind to its token prefix and its JSON name. Both texts end up inside sealed tokens, so
 * changing one makes tokens already issued unreadable.
 */
#include "sealing/sealed_kind.hpp"

namespace kavro::sealing {

std::string_view kind_prefix(SealedKind kind) {
  switch (kind) {
    case SealedKind::kAccess:
      return "kavro-at.";
    case SealedKind::kRefresh:
      return "kavro-rt.";
    case SealedKind::kBrowser:
      return "kavro-browser.";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled kind.
  return {};
}

std::string_view kind_name(SealedKind kind) {
  switch (kind) {
    case SealedKind::kAccess:
      return "Access";
    case SealedKind::kRefresh:
      return "Refresh";
    case SealedKind::kBrowser:
      return "Browser";
  }
  return {};
}

}  // namespace kavro::sealing
