/*
 * Looks up a tool's audience by exact kind and name; even an empty override replaces the declared
 * one.
 */
#include "pack/installed_packs.hpp"

namespace kavro::pack {

std::string effective_tool_audience(const InstalledPack& pack, const std::string& tool, std::string declared) {
  for (const auto& entry : pack.audience_override) {
    if (entry.kind == "tool" && entry.name == tool) return entry.audience;
  }
  return declared;
}

}  // namespace kavro::pack
