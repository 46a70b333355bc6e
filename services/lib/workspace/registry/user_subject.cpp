#include "registry/user_subject.hpp"

#include "db/record_id.hpp"
#include "module/module_address.hpp"

namespace kavro::registry {

std::optional<std::string> user_subject_token(std::string_view subject) {
  auto token = db::read_record_key(subject, "user");
  if (!token) return std::nullopt;
  auto checked = module::check_record_id_token(*token, "user");
  // The check trims; a token that needed trimming is not the database's.
  if (!checked || *checked != *token) return std::nullopt;
  return std::move(*checked);
}

}  // namespace kavro::registry
