/*
 * Reads the module id out of an engine client's name, telling names of other clients apart from
 * malformed ones.
 */
#include "oauth/engine_client.hpp"

#include "module/module_address.hpp"
#include "text/utf8.hpp"

namespace kavro::oauth {

std::expected<std::optional<std::string>, std::string> engine_client_module(
    std::optional<std::string_view> client_name) {
  if (!client_name) return std::nullopt;
  const auto name = text::trim_unicode(*client_name);
  if (!name.starts_with(kEngineClientPrefix)) return std::nullopt;
  const auto rest = name.substr(kEngineClientPrefix.size());
  auto module = module::parse_module_address(rest);
  // The parsed address must also print back as exactly the same text, so a spelling that parsing
  // changes is refused.
  if (!module || module->text() != rest) return std::unexpected(std::string(kEngineClientNameError));
  return std::string(rest);
}

}  // namespace kavro::oauth
