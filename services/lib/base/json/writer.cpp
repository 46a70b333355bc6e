/*
 * Turns JSON values into compact text, either call by call through CompactWriter or from a whole
 * tree. Values and keys first pass through before_value(), which decides on the comma from one
 * flag per open container. write_tree walks a tree recursively over the writer's public calls;
 * write_compact and write_sorted differ only in the flag they pass it. Output is appended straight
 * to the caller's string, which must outlive the writer.
 */
#include "json/writer.hpp"

#include <algorithm>

namespace kavro::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and would fall into the escape branch below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// In [1,2] the first value finds false and only sets the flag; the second finds true and puts a
// comma first. A value after a key skips this, as key() has already handled the member's comma. At
// top level no container is open, so nothing is separated.
void CompactWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void CompactWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void CompactWriter::end_object() {
  out_ += '}';
  // Needs its matching begin call, since pop_back on an empty vector is undefined.
  has_items_.pop_back();
}

void CompactWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void CompactWriter::end_array() {
  out_ += ']';
  has_items_.pop_back();
}

void CompactWriter::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void CompactWriter::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void CompactWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void CompactWriter::null() {
  before_value();
  out_ += "null";
}

void CompactWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void CompactWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

namespace {

void write_tree(CompactWriter& w, const Value& v, bool sorted) {
  switch (v.kind()) {
    case Kind::kNull:
      w.null();
      return;
    case Kind::kBool:
      w.boolean(v.as_bool());
      return;
    case Kind::kNumber:
      // value() writes a number itself and returns, so this does not recurse back here.
      w.value(v);
      return;
    case Kind::kString:
      w.string(v.as_string());
      return;
    case Kind::kArray:
      w.begin_array();
      for (const auto& item : v.items()) write_tree(w, item, sorted);
      w.end_array();
      return;
    case Kind::kObject: {
      // Sorting pointers leaves the tree's own order untouched and copies no member.
      std::vector<const Member*> members;
      members.reserve(v.members().size());
      for (const auto& m : v.members()) members.push_back(&m);
      if (sorted) {
        // std::string compares as unsigned bytes (char_traits<char>::lt).
        std::ranges::stable_sort(members, [](const Member* a, const Member* b) { return a->name < b->name; });
      }
      w.begin_object();
      for (const Member* m : members) {
        w.key(m->name);
        write_tree(w, m->value, sorted);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void CompactWriter::value(const Value& value) {
  if (value.is_number()) {
    before_value();
    out_ += value.number_text();
    return;
  }
  write_tree(*this, value, false);
}

std::string write_compact(const Value& value) {
  std::string out;
  CompactWriter w(out);
  write_tree(w, value, false);
  return out;
}

std::string write_sorted(const Value& value) {
  std::string out;
  CompactWriter w(out);
  write_tree(w, value, true);
  return out;
}

}  // namespace kavro::json
