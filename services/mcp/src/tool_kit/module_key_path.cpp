/*
 * Cuts a key path at each "/" and fails as a whole at the first piece the address parser refuses.
 */
#include "tool_kit/module_key_path.hpp"

#include "module/module_address.hpp"

namespace kavro::tool_kit {

std::expected<std::vector<std::string>, std::string> parse_module_key_path(std::string_view text) {
  std::vector<std::string> segments;
  while (true) {
    const auto slash = text.find('/');
    auto id = module::parse_module_address(text.substr(0, slash));
    if (!id) return std::unexpected(std::string("module must be a valid module identifier or key path"));
    segments.emplace_back(id->text());
    // Must come before the removal below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (slash == std::string_view::npos) return segments;
    text.remove_prefix(slash + 1);
  }
}

}  // namespace kavro::tool_kit
