/*
 * Adds the position to a fault only when the record was read from text.
 */
#include "pack/record_form.hpp"

#include <fmt/format.h>

namespace kavro::pack {

std::string RecordFault::text(RecordForm form) const {
  if (form == RecordForm::kDocument) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

}  // namespace kavro::pack
