#include "registry/user_subject.hpp"

#include "module/module_address.hpp"

namespace kavro::registry {

std::optional<std::string> user_subject_token(std::string_view subject) {
  constexpr std::string_view kTable = "user:";
  if (!subject.starts_with(kTable)) return std::nullopt;
  const auto token = module::unquote_record_id(subject.substr(kTable.size()));
  auto checked = module::check_record_id_token(token, "user");
  // The check trims; a token that needed trimming is not the database's.
  if (!checked || *checked != token) return std::nullopt;
  return std::move(*checked);
}

}  // namespace kavro::registry
