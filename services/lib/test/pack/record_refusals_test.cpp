// Every pack record reader refuses the same faults in both reading forms: the
// text form in file order, repeats refused, with the position of the fault;
// the document form with the last repeat kept, keys in byte order, no
// position. "" in a column means the form reads the input.

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"
#include "pack/pack_audience.hpp"
#include "pack/pack_manifest.hpp"

namespace kavro::pack {
namespace {

// One faulty or borderline input with the outcome expected from each form. Both readers get the
// same text, so a row where the two columns differ by more than the position shows a real
// difference between the forms.
struct RefusalCase {
  // Shown through SCOPED_TRACE when a row fails, so it should tell which rule the row is about.
  const char* label;
  // Kept on one line without extra spaces, because the columns in the expected messages are
  // counted by hand from it. Adding a character before the fault moves the column.
  const char* text;
  // Positions count from 1. An unknown or repeated key is placed at its opening quote, a wrong
  // value at its first character, and a missing key or a short array at the bracket that opens the
  // record. In {"version":1,... the value 1 is the twelfth character, hence column 12.
  const char* text_form;      // the text reader's error, "" when it reads
  // Repeated keys are settled before the members are read, so a row refused for a duplicate in the
  // text form can have "" here.
  const char* document_form;  // the document reader's error, "" when it reads
};

// The first row has zeta at the front and alpha at the end: the text form stops at zeta, the
// document form at alpha, which sorts first. In the same way version 1 is reported by one and id 2
// by the other. Keys are matched by case, so ID is unknown and no repeat of id. A positional
// record that is too long also differs: the text form meets the ninth element at column 37 and
// calls it trailing characters, while the document form knows the whole length and reports 9.
const RefusalCase kManifestCases[] = {
    {"unknown key, first in file vs smallest",
     R"json({"zeta":1,"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","alpha":2})json",
     "unknown field `zeta`, expected one of `id`, `name`, `version`, `prefix`, `kavro`, `depends`, `web`, `touches` at "
     "line 1 column 2",
     "unknown field `alpha`, expected one of `id`, `name`, `version`, `prefix`, `kavro`, `depends`, `web`, `touches`"},
    {"key in another case", R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","ID":"s"})json",
     "unknown field `ID`, expected one of `id`, `name`, `version`, `prefix`, `kavro`, `depends`, `web`, `touches` at "
     "line 1 column 65",
     "unknown field `ID`, expected one of `id`, `name`, `version`, `prefix`, `kavro`, `depends`, `web`, `touches`"},
    {"repeated key", R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","id":"t"})json",
     "duplicate field `id` at line 1 column 65", ""},
    {"missing id", R"json({"name":"s","version":"1.0.0","prefix":"s","kavro":"*"})json",
     "missing field `id` at line 1 column 1", "missing field `id`"},
    {"wrong types, file order vs byte order", R"json({"version":1,"id":2,"name":"s","prefix":"s","kavro":"*"})json",
     "invalid type: integer `1`, expected a string at line 1 column 12",
     "invalid type: integer `2`, expected a string"},
    {"null depends", R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","depends":null})json",
     "invalid type: null, expected a sequence at line 1 column 75", "invalid type: null, expected a sequence"},
    {"short positional form", R"json(["s","s","1.0.0","s"])json",
     "invalid length 4, expected struct Manifest with 8 elements at line 1 column 1",
     "invalid length 4, expected struct Manifest with 8 elements"},
    {"long positional form", R"json(["s","s","1.0.0","s","*",[],null,{},1])json",
     "trailing characters at line 1 column 37", "invalid length 9, expected fewer elements in array"},
    {"not a record", R"json("x")json", "invalid type: string \"x\", expected struct Manifest at line 1 column 1",
     "invalid type: string \"x\", expected struct Manifest"},
    {"touches key singular",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","touches":{"table":[]}})json",
     "unknown field `table`, expected one of `tables`, `fields`, `functions`, `tools`, `heartbeats`, `bots`, `hosts`, "
     "`secrets`, `pages`, `npm`, `apis`, `events`, `indexes`, `params`, `analyzers`, `sequences`, `buckets` at line 1 "
     "column 76",
     "unknown field `table`, expected one of `tables`, `fields`, `functions`, `tools`, `heartbeats`, `bots`, `hosts`, "
     "`secrets`, `pages`, `npm`, `apis`, `events`, `indexes`, `params`, `analyzers`, `sequences`, `buckets`"},
    {"touches list holds a number",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","touches":{"tools":[3]}})json",
     "invalid type: integer `3`, expected a string at line 1 column 85",
     "invalid type: integer `3`, expected a string"},
    {"touches lists repeated",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","touches":{"tools":[],"tools":["x"]}})json",
     "duplicate field `tools` at line 1 column 87", ""},
    {"eighteen touches lists",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","touches":[[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]]})json",
     "trailing characters at line 1 column 127", "invalid length 18, expected fewer elements in array"},
    {"web screens repeated",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"screens":"a","screens":"a"}})json",
     "duplicate field `screens` at line 1 column 86", ""},
    {"web packages null",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"packages":null}})json",
     "invalid type: null, expected a sequence at line 1 column 83", "invalid type: null, expected a sequence"},
    {"web key in another case",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"Screens":"a"}})json",
     "unknown field `Screens`, expected one of `screens`, `frontend`, `packages`, `views` at line 1 column 72",
     "unknown field `Screens`, expected one of `screens`, `frontend`, `packages`, `views`"},
    {"frontend without repository",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"frontend":{"path":"ui"}}})json",
     "missing field `repository` at line 1 column 83", "missing field `repository`"},
    {"view without label",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"views":[{"id":"v"}]}})json",
     "missing field `label` at line 1 column 81", "missing field `label`"},
    {"view public null",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":{"views":[{"id":"v","label":"V","public":null}]}})json",
     "invalid type: null, expected a boolean at line 1 column 112", "invalid type: null, expected a boolean"},
    {"one-element dependency",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","depends":[["crm"]]})json",
     "invalid length 1, expected struct Depend with 2 elements at line 1 column 76",
     "invalid length 1, expected struct Depend with 2 elements"},
    {"dependency key unknown",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","depends":[{"id":"crm","range":"*"}]})json",
     "unknown field `range`, expected `id` or `version` at line 1 column 88",
     "unknown field `range`, expected `id` or `version`"},
    {"web of five elements",
     R"json({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*","web":["a",null,[],[],1]})json",
     "trailing characters at line 1 column 87", "invalid length 5, expected fewer elements in array"},
};

// The bound prefix is checked as it is read and placed at its value, column 59; 64 bytes pass and
// 65 do not. Unknown keys are skipped in the book and its schema objects, but an override refuses
// them. Null reads as unset for web, the two commits and a scope, while the lists refuse it. The
// book itself has no positional form, though its objects and overrides do. In the override with
// two faults the text form meets the number in name first; the document form meets extra, which
// sorts before name.
const RefusalCase
    kBookCases[] =
        {
            {"capital letter",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"Sales","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "a pack book has an invalid bound prefix at line 1 column 59", "a pack book has an invalid bound prefix"},
            {"leading digit",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"9lives","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "a pack book has an invalid bound prefix at line 1 column 59", "a pack book has an invalid bound prefix"},
            {"underscore",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"a_b","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "a pack book has an invalid bound prefix at line 1 column 59", "a pack book has an invalid bound prefix"},
            {"65 bytes",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "a pack book has an invalid bound prefix at line 1 column 59", "a pack book has an invalid bound prefix"},
            {"empty",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "a pack book has an invalid bound prefix at line 1 column 59", "a pack book has an invalid bound prefix"},
            {"64 bytes",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "", ""},
            {"bound prefix not a string",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":7,"repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false})json",
             "invalid type: integer `7`, expected a string at line 1 column 59",
             "invalid type: integer `7`, expected a string"},
            {"missing touches",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"rewritten":false})json",
             "missing field `touches` at line 1 column 1", "missing field `touches`"},
            {"repeated commit",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"commit":"d"})json",
             "duplicate field `commit` at line 1 column 206", ""},
            {"unknown keys skipped",
             R"json({"file_hashes":{"a":1},"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"note":[1]})json",
             "", ""},
            {"null pending paths",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"pending_paths":null})json",
             "invalid type: null, expected a sequence at line 1 column 222", "invalid type: null, expected a sequence"},
            {"null audience overrides",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":null})json",
             "invalid type: null, expected a sequence at line 1 column 226", "invalid type: null, expected a sequence"},
            {"null web and commits",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"web":null,"pending_commit":null,"frontend_commit":null})json",
             "", ""},
            {"rewritten as text",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":"yes"})json",
             "invalid type: string \"yes\", expected a boolean at line 1 column 200",
             "invalid type: string \"yes\", expected a boolean"},
            {"short override",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":[["api","/s/x"]]})json",
             "invalid length 2, expected struct AudienceOverride with 3 elements at line 1 column 227",
             "invalid length 2, expected struct AudienceOverride with 3 elements"},
            {"long override", R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":[["api","/s/x","admin","extra"]]})json",
             "trailing characters at line 1 column 249", "invalid length 4, expected fewer elements in array"},
            {"override faults, file order vs byte order",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":[{"name":1,"kind":"api","audience":"admin","extra":"x"}]})json",
             "invalid type: integer `1`, expected a string at line 1 column 235",
             "unknown field `extra`, expected one of `kind`, `name`, `audience`"},
            {"override audience null",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":[{"kind":"api","name":"/s/x","audience":null}]})json",
             "invalid type: null, expected a string at line 1 column 266", "invalid type: null, expected a string"},
            {"override without audience",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{},"rewritten":false,"audience_override":[{"kind":"api","name":"/s/x"}]})json",
             "missing field `audience` at line 1 column 227", "missing field `audience`"},
            {"schema object without name",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[{"kind":"table"}],"depends":[],"touches":{},"rewritten":false})json",
             "missing field `name` at line 1 column 160", "missing field `name`"},
            {"schema object without kind or name",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[{}],"depends":[],"touches":{},"rewritten":false})json",
             "missing field `kind` at line 1 column 160", "missing field `kind`"},
            {"one-element schema object",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[["table"]],"depends":[],"touches":{},"rewritten":false})json",
             "invalid length 1, expected struct SchemaObject with 3 elements at line 1 column 160",
             "invalid length 1, expected struct SchemaObject with 3 elements"},
            {"schema object extra key and null scope",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[{"kind":"table","name":"t","scope":null,"x":{}},["field","f","t"]],"depends":[],"touches":{},"rewritten":false})json",
             "", ""},
            {"null objects",
             R"json({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":null,"depends":[],"touches":{},"rewritten":false})json",
             "invalid type: null, expected a sequence at line 1 column 159", "invalid type: null, expected a sequence"},
            {"not an object", R"json([])json",
             "invalid type: sequence, expected struct InstallRecord at line 1 column 1",
             "invalid type: sequence, expected struct InstallRecord"},
};

// The lock is strict at both levels: a key beside packs and a key beside the four of an entry are
// refused. packs has to be there, so {} does not read as an empty lock. Both levels also have a
// positional form; in [[["n","r","c","p"]]] the outer array is the lock, the next one its packs
// and the inner one a single pin. All four members of a pin are needed in either form.
const RefusalCase kLockCases[] = {
    {"second top-level key", R"json({"packs":[],"comment":"x"})json",
     "unknown field `comment`, expected `packs` at line 1 column 13", "unknown field `comment`, expected `packs`"},
    {"no packs", R"json({})json", "missing field `packs` at line 1 column 1", "missing field `packs`"},
    {"repeated packs", R"json({"packs":[],"packs":[]})json", "duplicate field `packs` at line 1 column 13", ""},
    {"entry with version",
     R"json({"packs":[{"name":"n","repository":"r","commit":"c","bound_prefix":"p","version":"1"}]})json",
     "unknown field `version`, expected one of `name`, `repository`, `commit`, `bound_prefix` at line 1 column 72",
     "unknown field `version`, expected one of `name`, `repository`, `commit`, `bound_prefix`"},
    {"entry without bound prefix", R"json({"packs":[{"name":"n","repository":"r","commit":"c"}]})json",
     "missing field `bound_prefix` at line 1 column 11", "missing field `bound_prefix`"},
    {"null commit", R"json({"packs":[{"name":"n","repository":"r","commit":null,"bound_prefix":"p"}]})json",
     "invalid type: null, expected a string at line 1 column 49", "invalid type: null, expected a string"},
    {"positional forms", R"json([[["n","r","c","p"]]])json", "", ""},
    {"short positional entry", R"json({"packs":[["n","r","c"]]})json",
     "invalid length 3, expected struct PackPin with 4 elements at line 1 column 11",
     "invalid length 3, expected struct PackPin with 4 elements"},
};

// These are the rows alone, without the file around them. Only the path is required: a row without
// it is refused at its brace, column 2, while the key method is refused with a row that leaves the
// audience out. The positional row takes at most two elements, so "x" in the third place is
// trailing at column 19, and an empty array is too short.
const RefusalCase kAudienceRowCases[] = {
    {"key named method", R"json([{"path":"/s/x","method":"GET"}])json",
     "unknown field `method`, expected `path` or `audience` at line 1 column 17",
     "unknown field `method`, expected `path` or `audience`"},
    {"row without path", R"json([{"audience":"member"}])json", "missing field `path` at line 1 column 2",
     "missing field `path`"},
    {"rows not a list", R"json({"path":"/s/x"})json", "invalid type: map, expected a sequence at line 1 column 1",
     "invalid type: map, expected a sequence"},
    {"row of three elements", R"json([["/s/x","member","x"]])json", "trailing characters at line 1 column 19",
     "invalid length 3, expected fewer elements in array"},
    {"empty row array", R"json([[]])json",
     "invalid length 0, expected struct ApiAudienceRow with 2 elements at line 1 column 2",
     "invalid length 0, expected struct ApiAudienceRow with 2 elements"},
};
// A document as a caller parses it before handing it over: repeats kept for
// the reader to settle.
json::Value document_of(std::string_view text) {
  // kKeep leaves repeated members in the tree. If the parser refused or merged them, the rows on
  // repeated keys would test the parser and not the record reader's own rule that the last one
  // counts.
  auto tree = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  EXPECT_TRUE(tree.has_value()) << text;
  // After a failed parse the test goes on with an empty value, so the row is marked as failed and
  // the rest of the table still runs.
  return tree ? std::move(*tree) : json::Value{};
}

// A template because each reader returns an expected with a different value type; only the test
// for success and a string error are needed.
template <class Result>
std::string error_of(const Result& result) {
  // Success becomes "", the same mark the tables use, so one comparison covers both outcomes. It
  // holds only as long as a refusal never has an empty reason.
  return result ? std::string() : result.error();
}

// Runs each row through both readers. They are template parameters, so plain functions and lambdas
// both fit, and the types of the two results need not match.
template <class TextReader, class DocumentReader>
void expect_cases(std::span<const RefusalCase> cases, TextReader read_text, DocumentReader read_document) {
  // The checks are EXPECTs, so one bad row does not hide the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This reader gets the raw text and does its own parsing, which is why it can report a line
    // and a column.
    EXPECT_EQ(error_of(read_text(c.text)), c.text_form);
    // The same text is parsed first and handed over as a value. The expected message has no
    // position, so a reader that let one slip into this form would fail here.
    EXPECT_EQ(error_of(read_document(document_of(c.text))), c.document_form);
  }
}

TEST(PackRecordRefusals, Manifest) { expect_cases(kManifestCases, parse_manifest_text, manifest_from_value); }

TEST(PackRecordRefusals, InstallRecord) { expect_cases(kBookCases, parse_install_record, deserialize_install_record); }

TEST(PackRecordRefusals, LockFile) { expect_cases(kLockCases, parse_lock_file, lock_file_from_value); }

// The rows have no reader that takes text, only one that takes a value and the wanted form. The
// test therefore builds both readers from that one function.
TEST(PackRecordRefusals, ApiAudienceRows) {
  // Makes a reader with the form fixed, in the shape that expect_cases calls.
  const auto in_form = [](RecordForm form) {
    // The form is captured by value, because the inner lambda is used after in_form has returned
    // and its parameter is gone. The return type is spelled out since the two returns have
    // different types, an unexpected and a vector, and could not be deduced.
    return [form](const json::Value& node) -> std::expected<std::vector<ApiAudienceRow>, std::string> {
      auto rows = read_api_audience_rows(node, form);
      // The error is an object that is turned into words for a form, so the same form has to be
      // used for reading and for the message; mixing them would give a position where none is
      // expected, or lose one.
      if (!rows) return std::unexpected(rows.error().text(form));
      return std::move(*rows);
    };
  };
  const auto text_form = in_form(RecordForm::kText);
  // Even the text column goes through a parsed value here, so its lines and columns come from
  // positions that the tree carries along. The lambda holds text_form by reference, which is fine
  // because expect_cases finishes within this statement.
  expect_cases(
      kAudienceRowCases, [&](std::string_view text) { return text_form(document_of(text)); },
      in_form(RecordForm::kDocument));
}

TEST(PackRecordRefusals, DocumentFormKeepsTheLastOfRepeatedKeys) {
  // commit stands twice with other members in between, and tools twice inside touches. The line
  // breaks of the raw string fall between members, where JSON allows white space.
  auto book = R"({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"","source_ref":"HEAD",
"commit":"c","version":"1.0.0","installed_at":"t","objects":[],"depends":[],"touches":{"tools":["a"],"tools":["b"]},
"rewritten":false,"commit":"d"})";
  auto record = deserialize_install_record(document_of(book));
  // The record is read through the pointer operator below, which needs a value to be there.
  ASSERT_TRUE(record.has_value()) << record.error();
  // The first commit is "c", so "d" can only come from the repeat at the end.
  EXPECT_EQ(record->commit, "d");
  // The later list replaces the earlier one; merged lists would give a and b. The rule also holds
  // inside a nested record.
  EXPECT_EQ(record->touches.tools, std::vector<std::string>{"b"});

  // The same rule one level down in the manifest: screens repeats within web, and the text form
  // refuses just that in the table above.
  auto manifest = manifest_from_value(document_of(R"({"id":"s","name":"s","version":"1.0.0","prefix":"s","kavro":"*",
"web":{"screens":"a","screens":"b"}})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->web->screens, "b");
}

TEST(PackRecordRefusals, TextFormsReportSyntaxAndTrailingText) {
  // Joined from three raw literals into one line, so text added after it begins on a line of its
  // own choosing.
  const std::string book = R"({"id":"s","name":"s","declared_prefix":"s","bound_prefix":"s","repository":"",)"
                           R"("source_ref":"HEAD","commit":"c","version":"1.0.0","installed_at":"t","objects":[],)"
                           R"("depends":[],"touches":{},"rewritten":false})";
  // Shows first that the book reads as it stands, so the next refusal can only come from what is
  // added.
  ASSERT_TRUE(parse_install_record(book).has_value());
  EXPECT_EQ(error_of(parse_install_record(book + "\n x")), "trailing characters at line 2 column 2");
  EXPECT_NE(error_of(parse_lock_file("{\"packs\": [}")).find(" at line 1 column "), std::string::npos);
  // An empty text is a refusal with a position too, not an empty manifest.
  EXPECT_NE(error_of(parse_manifest_text("")).find(" at line 1 column "), std::string::npos);
}

// The audience file around the rows, read from text. Other than the lock with its packs, it may
// leave its only list out.
TEST(PackRecordRefusals, AudienceFileForms) {
  struct Case {
    const char* text;
    // Looked at only when the file reads; the refused cases leave it empty.
    std::vector<ApiAudienceRow> rows;
    const char* error;
  };
  // Both {} and [] read as a file without rows. A row without an audience gets "admin", in the
  // keyed form and the positional one alike: "/s/x" and "/s/y" show it, while "/s/z" keeps its own
  // "member". In the case with two opening brackets the outer array is the file and the inner one
  // its list of rows. A null list is refused, although a missing one is not.
  const Case cases[] = {
      {"{}", {}, ""},
      {"[]", {}, ""},
      {R"({"apis":[{"path":"/s/x"},["/s/y"],["/s/z","member"]]})",
       {{"/s/x", "admin"}, {"/s/y", "admin"}, {"/s/z", "member"}},
       ""},
      {R"([[{"path":"/s/x","audience":"anyone"}]])", {{"/s/x", "anyone"}}, ""},
      {R"({"apis":null})", {}, "invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"apis":[],"apis":[]})", {}, "duplicate field `apis` at line 1 column 12"},
      {R"({"api":[]})", {}, "unknown field `api`, expected `apis` at line 1 column 2"},
      {R"("apis")", {}, "invalid type: string \"apis\", expected struct ApiAudienceFile at line 1 column 1"},
      {R"({"apis":[]} x)", {}, "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = parse_api_audience_file(c.text);
    // Checked before the rows, so a case that should be refused but reads fails here on its
    // reason.
    EXPECT_EQ(error_of(file), c.error);
    // A refused file has no value, and reaching into it would be undefined.
    if (file) {
      EXPECT_EQ(file->apis, c.rows);
    }
  }
}

// unit_row_from_value takes the text itself, not a parsed value, and so reports positions as the
// other text forms do.
TEST(PackRecordRefusals, UnitRows) {
  struct Case {
    const char* text;
    // Empty for the refused cases, where it is not compared.
    const char* path;
    const char* error;
  };
  // kind is not a member of the row and is skipped without a refusal. The path is kept as written,
  // with its closing slash. In the last case the record ends at column 12, and the comma after it
  // is what counts as trailing at column 13.
  const Case cases[] = {
      {R"({"path":"system/packs/sales/","kind":"pack"})", "system/packs/sales/", ""},
      {R"({"kind":"pack"})", "", "missing field `path` at line 1 column 1"},
      {R"({"path":"a","path":"b"})", "", "duplicate field `path` at line 1 column 13"},
      {R"({"path":null})", "", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"path":"a"},)", "", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = unit_row_from_value(c.text);
    EXPECT_EQ(error_of(row), c.error);
    // Only a row that was read has a path to compare; for the others the reason above is the whole
    // check.
    if (row) {
      EXPECT_EQ(row->path, c.path);
    }
  }
}

}  // namespace
}  // namespace kavro::pack
