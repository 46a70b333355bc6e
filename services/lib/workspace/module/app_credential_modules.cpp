/*
 * Splits a comma-separated text into module ids, passing each piece through parse_module_address
 * and stopping at the first failure.
 */
#include "module/app_credential_modules.hpp"

#include "module/module_address.hpp"

namespace kavro::module {

std::expected<std::vector<std::string>, module::ModuleSubstrateError> parse_app_credential_modules(
    std::string_view text) {
  std::vector<std::string> modules;
  std::size_t pos = 0;
  while (true) {
    // A comma always starts another piece, so "a,b," ends in an empty third piece and fails, as
    // does an empty text.
    const auto comma = text.find(',', pos);
    const auto piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    auto id = module::parse_module_address(piece);
    if (!id) return std::unexpected(std::move(id.error()));
    modules.push_back(id->text());
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return modules;
}

}  // namespace kavro::module
