#include "registry/detail/record_id_text.hpp"

#include "module/module_address.hpp"

namespace kavro::registry::detail {

std::string_view strip_record_id_quotes(std::string_view id) { return module::unquote_record_id(id); }

}  // namespace kavro::registry::detail
