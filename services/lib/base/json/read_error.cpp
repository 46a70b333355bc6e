/*
 * Joins an error's description with its line and column into one message.
 */
#include "json/read_error.hpp"

namespace kavro::json {

std::string ReadError::text() const {
  return description + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

}  // namespace kavro::json
