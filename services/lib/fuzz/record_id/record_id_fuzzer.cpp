// The record id reader, which takes the ids the database answers with and
// the ones callers send back (bot turns, rooms, accounts, modules). What it
// reads is a table and a key of UTF-8, never empty; a text key written back
// with record_id_text reads as the same record; and any table and key a
// caller has, written that way, read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/record_id.hpp"
#include "fuzz_input.hpp"
#include "text/unicode.hpp"

namespace {

using kavro::db::RecordId;
using kavro::db::RecordKeyKind;
using kavro::fuzz::require;

void check_read(std::string_view text) {
  const auto id = kavro::db::read_record_id(text);
  if (!id) {
    require(!kavro::db::read_record_key(text, "user"), "no key is read from what is no record id");
    return;
  }
  require(!id->table.empty() && !id->key.empty(), "a record id has a table and a key");
  require(kavro::text::is_valid_utf8(id->table) && kavro::text::is_valid_utf8(id->key), "table and key are UTF-8");
  require(kavro::db::read_record_id(text) == id, "a text reads the same each time");
  const auto key = kavro::db::read_record_key(text, id->table);
  require(key.has_value() == (id->kind == RecordKeyKind::kText), "a text key is read for its own table only");
  if (key) require(*key == id->key, "the key read alone is the key of the id");
  if (id->kind != RecordKeyKind::kText) return;
  const std::string written = kavro::db::record_id_text(id->table, id->key);
  require(kavro::db::read_record_id(written) == id, "a record id written back reads as the same record");
  require(kavro::db::record_id_text(id->table, id->key) == written, "writing is a function of table and key");
}

void check_written(std::string_view table, std::string_view key) {
  if (table.empty() || key.empty() || !kavro::text::is_valid_utf8(table) || !kavro::text::is_valid_utf8(key)) return;
  const auto id = kavro::db::read_record_id(kavro::db::record_id_text(table, key));
  require(id && *id == (RecordId{std::string(table), std::string(key), RecordKeyKind::kText}),
          "any table and key written read back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_read(text);
  kavro::fuzz::FuzzInput input(data, size);
  const auto table = input.until('\n');
  check_written(table, input.rest());
  return 0;
}
