#pragma once
// A record id's text in every spelling the database writes it, read into its
// table and key, and a key written back so the database reads the same
// record. The engine quotes a key that is no plain identifier: with
// backticks where it casts an id to a string ("user:`a-b`"), with U+27E8 …
// U+27E9 in the values it answers with ("user:⟨107vbhl2h705q1gxx4e5⟩").

#include <optional>
#include <string>
#include <string_view>

namespace kavro::db {

enum class RecordKeyKind {
  kText,     // a string key: "user:abc", "user:⟨0abc⟩", "user:`a-b`"
  kInteger,  // a whole number, bare: "user:123", "user:-5"
  kUuid,     // "user:u'…'" or "user:u\"…\""
};

struct RecordId {
  std::string table;
  // A text key with its quotes and escapes undone; an integer's decimal
  // digits as the database prints the number; a uuid's lower-case text.
  std::string key;
  RecordKeyKind kind = RecordKeyKind::kText;

  bool operator==(const RecordId&) const = default;
};

// `text` as one whole record id, its table and key each bare (ASCII letters,
// digits and '_', and '-' in a key, as the links the kernel makes with
// 'user:' + record::id(…) write it; a bare key of digits alone, after an
// optional '-', is a number), between U+27E8 and U+27E9, or between
// backticks. Inside quotes the
// escapes the database reads stand for their characters (\\ \` \' \" \b \f
// \n \r \t \0 \uXXXX \u{X…}), and \⟩ as well, which servers before 3 wrote. A
// bare number past the 64-bit range is a text key, as the database reads it.
// Nothing for any other text: white space around it, an empty table or key,
// a quote left open or followed by more, a key that is an array, an object
// or a range, an escape the database does not read, bytes that are no UTF-8.
[[nodiscard]] std::optional<RecordId> read_record_id(std::string_view text);

// The text key of `text` when it is a record id of `table`; nothing for
// another table, a number or a uuid key, or no record id.
[[nodiscard]] std::optional<std::string> read_record_key(std::string_view text, std::string_view table);

// `table` and the text key `key` as SurrealQL that names that record: the
// table bare when it is a plain identifier, the key always quoted (between
// U+27E8 and U+27E9, or between backticks with \\ and \` escaped when it
// holds U+27E9 or a backslash). read_record_id gives both back.
[[nodiscard]] std::string record_id_text(std::string_view table, std::string_view key);

}  // namespace kavro::db
