/*
 * Turns the parser's success flag and two output parameters into one std::expected, tree or error.
 */
#include "json/reader.hpp"

#include "json/detail/parser.hpp"

namespace kavro::json {

std::expected<Value, ReadError> read(std::string_view text, const ReadOptions& options) {
  Value out;
  ReadError error;
  if (!detail::parse_document(text, options, out, error)) return std::unexpected(std::move(error));
  return out;
}

}  // namespace kavro::json
