/*
 * Checks the combination of inventory operands and extracts a schema file name from failure text.
 * The two jobs are independent and keep no state. A name found in a text is untrusted input, so it
 * must pass a strict path check before it may appear in a message.
 */
#include "module_tools/apply_schema_operands.hpp"

namespace kavro::module_tools {
namespace {

bool schema_file_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// The fixed head "database/schema/" is 16 characters long, which is the lower limit. Splitting at
// "/" then refuses "database/schema/../x.surql" for its ".." segment and
// "database/schema/a//x.surql" for its empty one.
bool is_schema_file_path(std::string_view path) {
  if (path.size() < 16 || path.size() > 240) return false;
  if (!path.starts_with("database/schema/") || !path.ends_with(".surql")) return false;
  for (const char c : path) {
    if (!schema_file_char(c)) return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

InventoryOperands check_inventory_operands(const tool_kit::ApplySchemaArgs& args) {
  if (!args.inventory) {
    // Even include_configuration alone, without inventory, is refused, so a caller who forgot
    // inventory:true does not start an apply by accident.
    if (!args.offset && !args.limit && !args.fingerprint && !args.include_configuration) return NoInventory{};
    return std::string("apply_schema: inventory_required: paging operands require inventory:true");
  }
  if (args.migration || args.confirm) {
    return std::string("apply_schema: inventory_operands: inventory cannot be combined with migration or confirm");
  }
  if (args.limit && *args.limit == 0) return std::string("apply_schema: inventory_operands: limit must be 1..64");
  return InventoryRequest{args.fingerprint, args.offset.value_or(0), args.limit.value_or(kInventoryDefaultLimit),
                          args.include_configuration};
}

// The quoted form wins. If its path fails the check, the "error applying " form is not tried. For
// example, "error applying ./database/schema/a.surql: bad" gives "database/schema/a.surql".
std::optional<std::string> failing_schema_file(std::string_view text) {
  std::string_view piece;
  if (const auto at = text.find("schema file '"); at != std::string_view::npos) {
    piece = text.substr(at + 13);
    // Without a closing quote, find returns npos and the rest of the text is taken; the path check
    // then decides.
    piece = piece.substr(0, piece.find('\''));
  } else if (const auto applying = text.find("error applying "); applying != std::string_view::npos) {
    piece = text.substr(applying + 15);
    piece = piece.substr(0, piece.find(':'));
  } else {
    return std::nullopt;
  }
  if (piece.starts_with("./")) piece.remove_prefix(2);
  if (!is_schema_file_path(piece)) return std::nullopt;
  return std::string(piece);
}

}  // namespace kavro::module_tools
