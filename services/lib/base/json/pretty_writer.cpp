/*
 * Turns a Value tree into indented JSON text. Both public functions start write_node at depth 0
 * with an empty string; it appends to that one string and calls itself for each child with depth +
 * 1. The sorted flag is passed down unchanged, so it governs objects at every level.
 */
#include "json/pretty_writer.hpp"

#include <algorithm>
#include <vector>

#include "json/writer.hpp"

namespace kavro::json {
namespace {

// Breaks the line before the padding, so a caller writes its comma first and its bracket or name
// after.
void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void write_node(std::string& out, const Value& v, std::size_t depth, bool sorted) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.number_text();
      return;
    case Kind::kString:
      append_string(out, v.as_string());
      return;
    case Kind::kArray: {
      // Empty containers return early; the general path would put a line break between the
      // brackets.
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        indent(out, depth + 1);
        write_node(out, item, depth + 1, sorted);
      }
      indent(out, depth);
      out += ']';
      return;
    }
    case Kind::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the const tree untouched and copies no member.
      std::vector<const Member*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      // std::string compares as unsigned bytes (char_traits<char>::lt).
      if (sorted) {
        // The stable sort keeps repeated names in stored order.
        std::ranges::stable_sort(members, [](const Member* a, const Member* b) { return a->name < b->name; });
      }
      out += '{';
      bool first = true;
      for (const Member* m : members) {
        if (!first) out += ',';
        first = false;
        indent(out, depth + 1);
        append_string(out, m->name);
        out += ": ";
        write_node(out, m->value, depth + 1, sorted);
      }
      indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write_pretty_sorted(const Value& value) {
  std::string out;
  write_node(out, value, 0, true);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_node(out, value, 0, false);
  return out;
}

}  // namespace kavro::json
