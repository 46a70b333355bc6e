// The arguments readers of the file tools and the session briefing, from one
// table of inputs: the record read, or the reader's exact text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "read_cases.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

using test::Case;
using test::reader;

// Feeds JSON arguments to the deserializers of the file tools and the session briefing, and holds
// each to its exact outcome. The first test wraps every deserializer in `reader`, so that one
// table can mix tools whose records have different types; a row with an empty expected text stands
// for accepted input. The second test calls the deserializers directly to see which values land in
// the record. The third takes an error text on through the two wrappers that callers see. Since
// texts are compared whole, the wording, the quoting and the order of the listed field names are
// all part of the contract.
TEST(ToolArguments, ReadOrRefuseWithTheExactText) {
  // `module` is the one required field here, and null is accepted in the four others. `depth` must
  // fit 32 bits: 4294967295 is read and 4294967296 refused. A float is refused by type even when
  // it is whole, so 1.0 fails, and 1e2 is reported as `100.0` because the parsed number is
  // printed, not the input text. `limit` 0 is read, so its usefulness is not judged at this stage.
  const auto list = reader(deserialize_list_repo_dir_args);
  // Unlike the directory listing, `path` is required here.
  const auto links = reader(deserialize_links_args);
  // `pattern` has to be present, but an empty one is read: the deserializer checks presence and
  // type, not content.
  const auto grep = reader(deserialize_grep_repo_file_args);
  // `representation` may be a string or a map with the variant as its key and null as its value.
  // Variant and field names are case-sensitive, so `Converted` and `Path` are both unknown. The
  // field may be left out, yet an explicit null is refused, unlike null in the optional fields of
  // the directory listing.
  const auto count = reader(deserialize_count_repo_file_args);
  // With several fields missing, the first in declared order is named, so `{}` reports `module`.
  // An empty `body` is a valid file content, while null is a type error.
  const auto create = reader(deserialize_create_file_args);
  // Scalars are not converted: the number 5 for `new_text` is refused rather than read as "5".
  const auto edit = reader(deserialize_edit_repo_file_args);
  // A stray `path` is refused even though `from_path` and `to_path` are complete, so extra keys
  // are never silently dropped.
  const auto move = reader(deserialize_move_repo_file_args);
  // Unknown keys are reported before missing fields. Of two unknown keys the smaller in byte order
  // is named, `alpha` before `zeta`, because nlohmann::json keeps object keys sorted and the
  // written order is lost. Two known names are joined with `or`, longer lists start with `one of`.
  // An array is read by position: two elements fill the record, one is too short and three too
  // long, each with its own text.
  const auto del = reader(deserialize_delete_repo_file_args);
  // A null `revision` is accepted here, whereas the single-file delete does not know the field at
  // all.
  const auto deldir = reader(deserialize_delete_repo_directory_args);
  // `operation` is required and takes the same two forms as `representation`. In the map form
  // there must be exactly one key, so `{}` and two keys share one text, and the value must be
  // null: 1 and true both fail with `expected unit`. An unknown key is reported as an unknown
  // variant, the same as an unknown string.
  const auto convert = reader(deserialize_convert_file_args);
  // Nothing is required here: `{}` and nulls in both fields are accepted, but a misspelt key is
  // still refused.
  const auto boot = reader(deserialize_bootstrap_session_args);
  const auto section = reader(deserialize_read_repo_file_section_args);
  // A refused string is quoted back with its quotes and backslashes escaped, so the value a"b\c
  // appears as "a\"b\\c" in the text.
  const auto outline = reader(deserialize_outline_repo_file_args);
  // The columns are a label, the reader, the JSON text and the expected error text. Rows do not
  // depend on each other, so a new rule needs just one more row.
  const Case cases[] = {
      {"empty object", del, "{}", "missing field `module`"},
      {"module only", del, R"({"module":"m"})", "missing field `path`"},
      {"first unknown key in byte order", del, R"({"zeta":1,"alpha":2,"module":"m","path":"p"})",
       "unknown field `alpha`, expected `module` or `path`"},
      {"unknown key before a missing field", del, R"({"path":"p","extra":1})",
       "unknown field `extra`, expected `module` or `path`"},
      {"null module", del, R"({"module":null,"path":"p"})", "invalid type: null, expected a string"},
      {"extra revision", del, R"({"module":"m","path":"p","revision":"r"})",
       "unknown field `revision`, expected `module` or `path`"},
      {"list module alone", list, R"({"module":"m"})", ""},
      {"list all null", list, R"({"module":"m","path":null,"depth":null,"limit":null,"after":null})", ""},
      {"list unknown", list, R"({"module":"m","x":1})",
       "unknown field `x`, expected one of `module`, `path`, `depth`, `limit`, `after`"},
      {"depth at u32 max", list, R"({"module":"m","depth":4294967295})", ""},
      {"depth over u32", list, R"({"module":"m","depth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"depth negative", list, R"({"module":"m","depth":-1})", "invalid value: integer `-1`, expected u32"},
      {"depth float", list, R"({"module":"m","depth":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"limit zero read", list, R"({"module":"m","limit":0})", ""},
      {"limit negative", list, R"({"module":"m","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"limit float", list, R"({"module":"m","limit":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {"limit exponent", list, R"({"module":"m","limit":1e2})", "invalid type: floating point `100.0`, expected usize"},
      {"limit digits string", list, R"({"module":"m","limit":"5"})", "invalid type: string \"5\", expected usize"},
      {"path false", list, R"({"module":"m","path":false})", "invalid type: boolean `false`, expected a string"},
      {"path as segments", count, R"({"module":"m","path":["a","b"]})", "invalid type: sequence, expected a string"},
      {"links without path", links, R"({"module":"m"})", "missing field `path`"},
      {"grep without pattern", grep, R"({"module":"m","path":"p"})", "missing field `pattern`"},
      {"grep empty pattern", grep, R"({"module":"m","path":"p","pattern":""})", ""},
      {"count capital Path", count, R"({"module":"m","Path":"p"})",
       "unknown field `Path`, expected one of `module`, `representation`, `path`"},
      {"representation converted", count, R"({"module":"m","path":"p","representation":"converted"})", ""},
      {"representation as map", count, R"({"module":"m","path":"p","representation":{"converted":null}})", ""},
      {"representation capitalised", count, R"({"module":"m","path":"p","representation":"Converted"})",
       "unknown variant `Converted`, expected `canonical` or `converted`"},
      {"representation null", count, R"({"module":"m","path":"p","representation":null})",
       "invalid type: null, expected string or map"},
      {"section unknown", section, R"({"module":"m","path":"p","end":1})",
       "unknown field `end`, expected one of `module`, `representation`, `path`, `start`, `count`, `boundary_pat`"},
      {"outline string escaped", outline, R"({"module":"m","path":"p","limit":"a\"b\\c"})",
       R"(invalid type: string "a\"b\\c", expected usize)"},
      {"create empty", create, "{}", "missing field `module`"},
      {"create without body", create, R"({"module":"m","path":"p"})", "missing field `body`"},
      {"create empty body", create, R"({"module":"m","path":"p","body":""})", ""},
      {"create null body", create, R"({"module":"m","path":"p","body":null})", "invalid type: null, expected a string"},
      {"edit number", edit, R"({"module":"m","path":"p","old_text":"a","new_text":5})",
       "invalid type: integer `5`, expected a string"},
      {"move extra path", move, R"({"module":"m","from_path":"a","to_path":"b","path":"c"})",
       "unknown field `path`, expected one of `module`, `from_path`, `to_path`"},
      {"delete dir null revision", deldir, R"({"module":"m","path":"p","revision":null})", ""},
      {"convert ocr", convert, R"({"module":"m","path":"p","operation":"ocr"})", ""},
      {"convert ocr map", convert, R"({"module":"m","path":"p","operation":{"ocr":null}})", ""},
      {"convert capitals", convert, R"({"module":"m","path":"p","operation":"OCR"})",
       "unknown variant `OCR`, expected one of `pdf_text`, `ocr`, `describe`, `transcribe`"},
      {"convert null", convert, R"({"module":"m","path":"p","operation":null})",
       "invalid type: null, expected string or map"},
      {"convert empty map", convert, R"({"module":"m","path":"p","operation":{}})",
       "invalid value: map, expected map with a single key"},
      {"convert two keys", convert, R"({"module":"m","path":"p","operation":{"ocr":null,"describe":null}})",
       "invalid value: map, expected map with a single key"},
      {"convert unknown key in map", convert, R"({"module":"m","path":"p","operation":{"scan":1}})",
       "unknown variant `scan`, expected one of `pdf_text`, `ocr`, `describe`, `transcribe`"},
      {"convert map value", convert, R"({"module":"m","path":"p","operation":{"ocr":1}})",
       "invalid type: integer `1`, expected unit"},
      {"convert map true", convert, R"({"module":"m","path":"p","operation":{"ocr":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"convert array", convert, R"({"module":"m","path":"p","operation":["ocr"]})",
       "invalid type: sequence, expected string or map"},
      {"convert missing operation", convert, R"({"module":"m","path":"p"})", "missing field `operation`"},
      {"bootstrap empty", boot, "{}", ""},
      {"bootstrap nulls", boot, R"({"module":null,"known_operating_revision":null})", ""},
      {"bootstrap wrong key", boot, R"({"operating_revision":"x"})",
       "unknown field `operating_revision`, expected `module` or `known_operating_revision`"},
      {"capital Module", create, R"({"Module":"m","path":"p","body":"b"})",
       "unknown field `Module`, expected one of `module`, `path`, `body`"},
      {"not an object", del, "5", "invalid type: integer `5`, expected struct DeleteRepoFileArgs"},
      {"array form", del, R"(["m","p"])", ""},
      {"array too short", del, R"(["m"])", "invalid length 1, expected struct DeleteRepoFileArgs with 2 elements"},
      {"array too long", del, R"(["m","p","q"])", "invalid length 3, expected fewer elements in array"},
  };
  test::run(cases);
}

// The table above settles whether an input is accepted; here the stored values count. Nothing is
// trimmed, and an empty string stays a present value, so any cleaning up is left to the code that
// uses the record.
TEST(ToolArguments, ValuesReachTheRecordUnchanged) {
  auto list = deserialize_list_repo_dir_args(njson::parse(R"({"module":" m ","path":"a/ ","depth":3,"after":""})"));
  // Stops the test on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->module, " m ");
  EXPECT_EQ(list->path, "a/ ");
  EXPECT_EQ(list->depth, 3u);
  // A field left out stays empty instead of receiving a default, so the user of the record can
  // tell "not given" from a number.
  EXPECT_FALSE(list->limit.has_value());
  EXPECT_EQ(list->after, "");

  auto count = deserialize_count_repo_file_args(njson::parse(R"({"module":"m","path":"p"})"));
  // A missing `representation` does get a default, the canonical one.
  EXPECT_EQ(count->representation, DocumentRepresentation::kCanonical);
  // The map form has to arrive at the same enum value as the plain string "converted".
  auto converted = deserialize_count_repo_file_args(
      njson::parse(R"({"module":"m","path":"p","representation":{"converted":null}})"));
  EXPECT_EQ(converted->representation, DocumentRepresentation::kConverted);
  auto op = deserialize_convert_file_args(njson::parse(R"({"module":"m","path":"p","operation":"transcribe"})"));
  EXPECT_EQ(op->operation, ConversionOperation::kTranscribe);
  auto boot = deserialize_bootstrap_session_args(njson::parse(R"({"module":""})"));
  ASSERT_TRUE(boot->module.has_value()) << "a present empty module is not an absent one";
  EXPECT_EQ(*boot->module, "");
  auto deldir = deserialize_delete_repo_directory_args(njson::parse(R"({"module":"m","path":"p","revision":""})"));
  // An optional compares equal to "" only when it holds a value, so this also proves that the
  // empty revision is not taken for an absent one.
  EXPECT_EQ(deldir->revision, "");
}

// The same deserializer text gets one of two wrappings: a JSON-RPC error with a code, or a plain
// string that starts with the tool name for in-process calls.
TEST(ToolArguments, ErrorsAreWrappedForEachRoad) {
  auto e = deserialize_delete_repo_file_args(njson::parse(R"({"module":"m"})"));
  const auto rpc = arguments_error(e.error());
  // -32602 is the JSON-RPC code for invalid params; clients tell this case apart by the number,
  // not by the message.
  EXPECT_EQ(rpc.code, -32602);
  EXPECT_EQ(rpc.message, "failed to deserialize parameters: missing field `path`");
  EXPECT_TRUE(rpc.data_json.empty());
  EXPECT_EQ(
      in_process_arguments_error("count_file", "unknown field `x`, expected one of `module`, `representation`, `path`"),
      "count_file: invalid arguments: unknown field `x`, expected one of `module`, `representation`, `path`");
  // The name is put in front as passed, here an alias, and the error text follows unaltered.
  EXPECT_EQ(in_process_arguments_error("my_alias", "x"), "my_alias: invalid arguments: x");
}

}  // namespace
}  // namespace kavro::tool_kit
