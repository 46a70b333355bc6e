// The arguments readers of search, git, module administration, packs, AI,
// the catalogue, schema and query, and the bot tools: one table of inputs
// with the record read or the reader's exact text, then the values that
// reach the records.

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversion/conversion_settings_request.hpp"
#include "read_cases.hpp"
#include "tool_kit/ai_integration_args.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/bot_mcp_args.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/module_admin_args.hpp"
#include "tool_kit/module_git_args.hpp"
#include "tool_kit/pack_args.hpp"
#include "tool_kit/schema_query_args.hpp"
#include "tool_kit/search_files_args.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

using test::Case;
using test::reader;
using test::run;

// The tail of the unknown-key error, shared so that rows need not repeat it. The names stand in
// the reader's own order, so a new search argument must be added here at the same position.
constexpr const char* kSearchKeys =
    "expected one of `module`, `search_name`, `search_body`, `query`, `semantic_query`, `pattern`, `path`, "
    "`node_path`, `file_types`, `created_after`, `created_before`, `updated_after`, `updated_before`, "
    "`min_body_len`, `max_body_len`, `name_match`, `properties`, `sort_by`, `sort_order`, `limit`, `fields`";

TEST(RecordArguments, SearchFiles) {
  // The wrapper drops the record and keeps success or the error text, which lets readers with
  // different results share one table type.
  const auto s = reader(deserialize_search_files_args);
  // The table stores a bare pointer to this text, so the string must be a named local that
  // outlives the table; a temporary would leave the pointer dangling.
  const std::string capital = std::string("unknown field `Module`, ") + kSearchKeys;
  // Null is accepted where a field is optional, such as fields, sort_by or properties, and refused
  // where it has a plain default, such as file_types or name_match. A misspelt key is reported
  // before the missing module. The number 18446744073709551616 is one past the largest 64-bit
  // unsigned value, so the JSON parser holds it as floating point and the error speaks of a type,
  // not of a range.
  const Case cases[] = {
      {"module only", s, R"({"module":"m"})", ""},
      {"empty", s, "{}", "missing field `module`"},
      {"null module", s, R"({"module":null})", "invalid type: null, expected a string"},
      {"capital Module", s, R"({"Module":"m"})", capital.c_str()},
      {"path number", s, R"({"module":"m","path":5})",
       "invalid type: integer `5`, expected a directory segment array or slash-delimited path string"},
      {"path object", s, R"({"module":"m","path":{}})",
       "invalid type: map, expected a directory segment array or slash-delimited path string"},
      {"path mixed array", s, R"({"module":"m","path":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"file_types null", s, R"({"module":"m","file_types":null})", "invalid type: null, expected a sequence"},
      {"file_types element", s, R"({"module":"m","file_types":["md",2]})",
       "invalid type: integer `2`, expected a string"},
      {"fields null", s, R"({"module":"m","fields":null})", ""},
      {"fields outside the allowlist", s, R"({"module":"m","fields":[]})", ""},
      {"limit zero", s, R"({"module":"m","limit":0})", ""},
      {"limit max", s, R"({"module":"m","limit":18446744073709551615})", ""},
      {"limit above max", s, R"({"module":"m","limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"limit negative", s, R"({"module":"m","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"limit fraction", s, R"({"module":"m","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"limit digits", s, R"({"module":"m","limit":"5"})", "invalid type: string \"5\", expected usize"},
      {"min_body_len whole float", s, R"({"module":"m","min_body_len":5.0})",
       "invalid type: floating point `5.0`, expected usize"},
      {"name_match null", s, R"({"module":"m","name_match":null})", "invalid type: null, expected string or map"},
      {"name_match Exact", s, R"({"module":"m","name_match":"Exact"})",
       "unknown variant `Exact`, expected one of `substring`, `exact`, `fulltext`"},
      {"name_match map", s, R"({"module":"m","name_match":{"exact":null}})", ""},
      {"sort nulls", s, R"({"module":"m","sort_by":null,"sort_order":null})", ""},
      {"sort_order DESC", s, R"({"module":"m","sort_order":"DESC"})",
       "unknown variant `DESC`, expected `asc` or `desc`"},
      {"sort_by unknown", s, R"({"module":"m","sort_by":"size"})",
       "unknown variant `size`, expected one of `created_at`, `updated_at`, `name`, `file_type`, `body_len`"},
      {"properties array", s, R"({"module":"m","properties":[]})", "invalid type: sequence, expected a map"},
      {"properties null", s, R"({"module":"m","properties":null})", ""},
      {"search_name false", s, R"({"module":"m","search_name":false})",
       "invalid type: boolean `false`, expected a string"},
  };
  run(cases);
}

TEST(RecordArguments, SearchFilesValues) {
  // The path is JSON text, so a string row carries its own quotes inside the raw literal and can
  // stand beside arrays and null.
  struct PathCase {
    const char* path;  // JSON text
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // Empty segments are dropped in both forms: "docs//guides/" splits into docs, an empty part,
  // guides and another empty part, and two remain. If nothing remains, the path is unset and not
  // an empty list. Array elements are not split again, so "a/b" stays one segment, and spaces are
  // kept.
  const PathCase paths[] = {
      {R"("docs//guides/")", V{"docs", "guides"}},
      {R"("/docs/guides/")", V{"docs", "guides"}},
      {R"(["docs","guides"])", V{"docs", "guides"}},
      {R"("/")", std::nullopt},
      {R"("")", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["",""])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["docs","","a/b"])", V{"docs", "a/b"}},
      {R"(" docs ")", V{" docs "}},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    // Braces around key and value pairs build an object here, and the parsed path goes in as a
    // JSON value, not as text.
    auto r = deserialize_search_files_args(njson{{"module", "m"}, {"path", njson::parse(p.path)}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, p.want);
  }
  // With the module alone, lists are empty, the name match falls back to substring and the
  // optional fields stay unset.
  auto bare = deserialize_search_files_args(njson::parse(R"({"module":"m"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->file_types.empty());
  EXPECT_EQ(bare->name_match, SearchNameMatch::kSubstring);
  // One expectation covers several optionals: it fails if any of them is set, but does not say
  // which.
  EXPECT_FALSE(bare->search_name || bare->path || bare->properties || bare->sort_by || bare->sort_order ||
               bare->limit || bare->fields);

  // The raw literal runs over several lines; the line breaks fall between JSON tokens, where they
  // are plain white space.
  auto full = deserialize_search_files_args(njson::parse(
      R"({"module":"m","search_name":"","file_types":["md","md",""],"name_match":"fulltext",
          "properties":{"tags":["a","b"]},"sort_by":"body_len","sort_order":{"desc":null},
          "limit":18446744073709551615,"fields":["zzz","id"],"min_body_len":0})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  // An empty string is a given value and must not collapse into an unset field.
  EXPECT_EQ(full->search_name, "");
  // Duplicates and blank entries pass through in their order; the reader neither sorts nor removes
  // them.
  EXPECT_EQ(full->file_types, (V{"md", "md", ""}));
  EXPECT_EQ(full->name_match, SearchNameMatch::kFulltext);
  EXPECT_EQ(full->properties, njson::parse(R"({"tags":["a","b"]})"));
  EXPECT_EQ(full->sort_by, SearchSortBy::kBodyLen);
  // The map form {"desc":null} means the same as the string "desc".
  EXPECT_EQ(full->sort_order, SearchSortOrder::kDesc);
  // The largest unsigned value must arrive exact, which it would not if it passed through a double
  // on the way.
  EXPECT_EQ(full->limit, std::numeric_limits<std::uint64_t>::max());
  // The unknown name zzz is kept, so the reader does not judge field names; a caller that needs
  // valid ones has to check them itself.
  EXPECT_EQ(full->fields, (V{"zzz", "id"}));
  EXPECT_EQ(full->min_body_len, 0u);

  // An explicit empty object is needed, since a default-constructed json is null and would fail
  // for its type instead. The in-process form puts the tool's name and "invalid arguments" in
  // front of the reader's text.
  auto failed = deserialize_search_files_args(njson::object());
  EXPECT_EQ(in_process_arguments_error("search_files", failed.error()),
            "search_files: invalid arguments: missing field `module`");
}

// Action names are case-sensitive, so "Status" is unknown although "status" is listed. The list
// follows the reader's order and grows with each new action.
constexpr const char* kGitVariants =
    "unknown variant `Status`, expected one of `status`, `save_connection`, `remove_connection`, `remove_tolvarn`, "
    "`add_tolvarn`, `configure`, `pull_upstream`, `commit`, `push`, `inspect_publication`, `prepare_source`, "
    "`push_source`, `begin_github`, `cancel_github`";

TEST(RecordArguments, ModuleGit) {
  // This reader takes the module together with the request, while the next one takes the request
  // alone and so treats module as an unknown key. Their unknown-key errors differ as well: the
  // first names just the key, the second also lists what was expected.
  const auto g = reader(deserialize_module_git_args);
  const auto r = reader(deserialize_git_request);
  // The rows fix the order of complaints: module first, then the action, then bad values of known
  // fields, and unknown keys last. So "extra" stays unmentioned while offset is "3". Of two
  // unknown keys alpha is reported although zeta is written first, because the parsed object is
  // sorted by key. An action may be a map with one key whose value is null or an empty object. The
  // number 1e2 is parsed as floating point and refused, though it equals 100.
  const Case cases[] = {
      {"module and action", g, R"({"module":"m","action":"status"})", ""},
      {"no module, wrong action", g, R"({"action":"nope"})", "missing field `module`"},
      {"module a number before the action", g, R"({"action":"nope","module":5})",
       "invalid type: integer `5`, expected a string"},
      {"module alone", g, R"({"module":"m"})", "missing field `action`"},
      {"Status", g, R"({"module":"m","action":"Status"})", kGitVariants},
      {"push map null", g, R"({"module":"m","action":{"push":null}})", ""},
      {"push map empty object", g, R"({"module":"m","action":{"push":{}}})", ""},
      {"push map one", g, R"({"module":"m","action":{"push":1}})", "invalid type: integer `1`, expected unit"},
      {"push map non-empty object", g, R"({"module":"m","action":{"push":{"a":1}}})",
       "invalid type: map, expected unit"},
      {"empty map", g, R"({"module":"m","action":{}})", "invalid value: map, expected map with a single key"},
      {"two keys", g, R"({"module":"m","action":{"push":null,"commit":null}})",
       "invalid value: map, expected map with a single key"},
      {"action null", g, R"({"module":"m","action":null})", "invalid type: null, expected string or map"},
      {"capital Module beside module", g, R"({"module":"m","Module":"x","action":"status"})", "unknown field `Module`"},
      {"unknown key waits for a bad offset", g, R"({"module":"m","action":"status","extra":1,"offset":"3"})",
       "invalid type: string \"3\", expected usize"},
      {"unknown key waits for a missing action", g, R"({"module":"m","zzz":1})", "missing field `action`"},
      {"first unknown key in byte order", g, R"({"module":"m","action":"status","zeta":1,"alpha":2})",
       "unknown field `alpha`"},
      {"all optional null", g,
       R"({"module":"m","action":"status","connection_id":null,"connection_name":null,"credential":null,
           "secret":null,"repository":null,"branch":null,"directory":null,"upstream":null,"upstream_branch":null,
           "upstream_connection":null,"repository_connection":null,"message":null,"connections":null,
           "pull_source":null,"exclude_paths":null,"publication_commit":null,"publication_review":null,
           "offset":null,"limit":null})",
       ""},
      {"offset and limit zero", g, R"({"module":"m","action":"status","offset":0,"limit":0})", ""},
      {"limit 1000", g, R"({"module":"m","action":"status","limit":1000})", ""},
      {"limit max", g, R"({"module":"m","action":"status","limit":18446744073709551615})", ""},
      {"offset negative", g, R"({"module":"m","action":"status","offset":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"limit 1.5", g, R"({"module":"m","action":"status","limit":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"limit 1e2", g, R"({"module":"m","action":"status","limit":1e2})",
       "invalid type: floating point `100.0`, expected usize"},
      {"connections empty", g, R"({"module":"m","action":"status","connections":{}})", ""},
      {"connections value 1", g, R"({"module":"m","action":"status","connections":{"https://x":1}})",
       "invalid type: integer `1`, expected a string"},
      {"connections array", g, R"({"module":"m","action":"status","connections":[]})",
       "invalid type: sequence, expected a map"},
      {"exclude_paths mixed", g, R"({"module":"m","action":"status","exclude_paths":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"exclude_paths string", g, R"({"module":"m","action":"status","exclude_paths":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"not an object", g, R"(["m","status"])", "invalid type: sequence, expected struct ModuleGitArgs"},
      {"request alone", r, R"({"action":"commit","message":""})", ""},
      {"request alone, module is unknown", r, R"({"action":"status","module":"m"})",
       "unknown field `module`, expected one of `action`, `connection_id`, `connection_name`, `credential`, `secret`, "
       "`repository`, `branch`, `directory`, `upstream`, `upstream_branch`, `upstream_connection`, "
       "`repository_connection`, `message`, `connections`, `pull_source`, `exclude_paths`, `publication_commit`, "
       "`publication_review`, `offset`, `limit`"},
      {"request alone without action", r, "{}", "missing field `action`"},
  };
  // A failed assertion inside run leaves that function and not this test, so the value checks
  // below still run after a failing row.
  run(cases);

  // The action is given in its map form with an empty object, and the values are chosen to show
  // what the reader leaves alone.
  auto read = deserialize_module_git_args(njson::parse(
      R"({"module":" m ","action":{"inspect_publication":{}},"secret":" t ","message":"","connections":{"b":"x","a":"anonymous"},
          "exclude_paths":[],"offset":0,"limit":1000})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Spaces around the module and the secret survive; the reader does not trim them.
  EXPECT_EQ(read->module, " m ");
  EXPECT_EQ(read->request.action, GitAction::kInspectPublication);
  EXPECT_EQ(read->request.secret, " t ");
  EXPECT_EQ(read->request.message, "");
  // The optional is asserted before it is dereferenced, so a missing map ends the test instead of
  // reading an empty optional.
  ASSERT_TRUE(read->request.connections.has_value());
  // The input names "b" first, yet "a" comes first here: connections are iterated by key and not
  // in the order written.
  EXPECT_EQ(read->request.connections->begin()->first, "a");
  EXPECT_EQ(read->request.connections->at("a"), "anonymous");
  // An empty list is present but empty. That is different from null or a missing key, which leave
  // the optional unset.
  ASSERT_TRUE(read->request.exclude_paths.has_value());
  EXPECT_TRUE(read->request.exclude_paths->empty());
  // Zero is a given offset, distinct from none, and the limit of 1000 arrives as written: the
  // reader neither clamps nor refuses it.
  EXPECT_EQ(read->request.offset, 0u);
  EXPECT_EQ(read->request.limit, 1000u);
  EXPECT_FALSE(read->request.connection_id || read->request.pull_source || read->request.publication_review);
  // The plain string form of an action, as the counterpart of the map form read above.
  auto cancel = deserialize_module_git_args(njson::parse(R"({"module":"m","action":"cancel_github"})"));
  EXPECT_EQ(cancel->request.action, GitAction::kCancelGithub);
}

TEST(RecordArguments, ModuleAdministration) {
  // Six readers share one table, each row choosing its own, so differences between them show up
  // side by side.
  const auto create = reader(deserialize_create_module_args);
  const auto del = reader(deserialize_delete_module_args);
  const auto secrets = reader(deserialize_module_secrets_args);
  const auto storage = reader(deserialize_module_storage_args);
  const auto packages = reader(deserialize_web_app_packages_args);
  const auto build = reader(deserialize_build_web_app_args);
  // Unlike the git reader, these report an unknown key before a missing field: the delete row with
  // "confirm" lacks three fields, yet the key is named. An action map takes null here but not an
  // empty object, which git accepts. The cap is a signed 64-bit number, so 9223372036854775808,
  // one above its maximum, is still an integer and fails by value, not by type. Zero and negative
  // caps are read without complaint.
  const Case cases[] = {
      {"create two fields", create, R"({"module":"m","child":"Guestbook"})", ""},
      {"create without child", create, R"({"module":"m"})", "missing field `child`"},
      {"create optional nulls", create,
       R"({"module":"m","child":"c","repository":null,"connection":null,"branch":null,"directory":null,"official":null})",
       ""},
      {"create unknown", create, R"({"module":"m","child":"c","url":"u"})",
       "unknown field `url`, expected one of `module`, `child`, `repository`, `connection`, `branch`, `directory`, "
       "`official`"},
      {"delete without incarnation", del, R"({"module":"m","child":"c","confirm_name":"n"})",
       "missing field `confirm_incarnation`"},
      {"delete empty incarnation", del, R"({"module":"m","child":"c","confirm_name":"n","confirm_incarnation":""})",
       ""},
      {"delete confirm before missing fields", del, R"({"module":"m","confirm":true})",
       "unknown field `confirm`, expected one of `module`, `child`, `confirm_name`, `confirm_incarnation`"},
      {"secrets module alone", secrets, R"({"module":"m"})", "missing field `action`"},
      {"secrets list", secrets, R"({"module":"m","action":"list"})", ""},
      {"secrets List", secrets, R"({"module":"m","action":"List"})",
       "unknown variant `List`, expected one of `set`, `list`, `delete`"},
      {"secrets set map", secrets, R"({"module":"m","action":{"set":null}})", ""},
      {"secrets set empty object", secrets, R"({"module":"m","action":{"set":{}}})",
       "invalid type: map, expected unit"},
      {"secrets unknown", secrets, R"({"module":"m","action":"list","secret":"x"})",
       "unknown field `secret`, expected one of `module`, `action`, `name`, `value`"},
      {"storage module alone", storage, R"({"module":"m"})", ""},
      {"storage action null", storage, R"({"module":"m","action":null})", "invalid type: null, expected string or map"},
      {"storage unknown variant", storage, R"({"module":"m","action":"cap"})",
       "unknown variant `cap`, expected one of `account`, `set_cap`, `clear_cap`"},
      {"cap zero", storage, R"({"module":"m","cap_canonical_bytes":0})", ""},
      {"cap negative", storage, R"({"module":"m","cap_canonical_bytes":-1})", ""},
      {"cap i64 max", storage, R"({"module":"m","cap_canonical_bytes":9223372036854775807})", ""},
      {"cap i64 min", storage, R"({"module":"m","cap_canonical_bytes":-9223372036854775808})", ""},
      {"cap above i64", storage, R"({"module":"m","cap_canonical_bytes":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"cap fraction", storage, R"({"module":"m","cap_canonical_bytes":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"cap string", storage, R"({"module":"m","cap_canonical_bytes":"1"})",
       "invalid type: string \"1\", expected i64"},
      {"storage unknown", storage, R"({"x":1})",
       "unknown field `x`, expected one of `module`, `action`, `cap_canonical_bytes`"},
      {"packages empty", packages, "{}", ""},
      {"packages add null", packages, R"({"add":null})", "invalid type: null, expected a sequence"},
      {"packages add string", packages, R"({"add":"chart.js"})",
       "invalid type: string \"chart.js\", expected a sequence"},
      {"packages unknown", packages, R"({"packages":[]})", "unknown field `packages`, expected `add` or `remove`"},
      {"build empty", build, "{}", ""},
      {"build any key", build, R"({"force":true})", "unknown field `force`, there are no fields"},
  };
  run(cases);

  // The storage action may be left out and then means account, although an explicit null is
  // refused in the table. The cap stays unset, which is not the same as zero.
  auto storage_read = deserialize_module_storage_args(njson::parse(R"({"module":"m"})"));
  EXPECT_EQ(storage_read->action, ModuleStorageAction::kAccount);
  EXPECT_FALSE(storage_read->cap_canonical_bytes.has_value());
  // The smallest signed value must arrive exact. The reader does not judge whether a negative cap
  // makes sense, so that is left to whoever uses the record.
  auto cap = deserialize_module_storage_args(
      njson::parse(R"({"module":"m","action":"set_cap","cap_canonical_bytes":-9223372036854775808})"));
  EXPECT_EQ(cap->action, ModuleStorageAction::kSetCap);
  EXPECT_EQ(cap->cap_canonical_bytes, std::numeric_limits<std::int64_t>::min());
  // An empty name counts as given, and the missing value stays unset: the reader does not tie name
  // or value to the chosen action.
  auto secrets_read = deserialize_module_secrets_args(njson::parse(R"({"module":"m","action":"delete","name":""})"));
  EXPECT_EQ(secrets_read->action, EnvAction::kDelete);
  EXPECT_EQ(secrets_read->name, "");
  EXPECT_FALSE(secrets_read->value.has_value());
}

TEST(RecordArguments, WebAppToolsDropTheModuleInProcess) {
  // The module is dropped before the rest is read, so its wrong type goes unnoticed. The plain
  // reader knows just add and remove and would refuse the key.
  auto packages = parse_in_process_web_app_packages_args(njson::parse(R"({"module":5,"add":["chart.js@^4"]})"));
  ASSERT_TRUE(packages.has_value()) << packages.error();
  EXPECT_EQ(packages->add, std::vector<std::string>{"chart.js@^4"});
  EXPECT_TRUE(packages->remove.empty());
  // Once the module is dropped an empty object is left, which reads as two empty lists.
  auto only_module = parse_in_process_web_app_packages_args(njson::parse(R"({"module":"m"})"));
  ASSERT_TRUE(only_module.has_value());
  EXPECT_TRUE(only_module->add.empty() && only_module->remove.empty());
  // Dropping the module does not loosen the rest: another unknown key still fails, and the error
  // names that key and the tool, not the module.
  auto wrong = parse_in_process_web_app_packages_args(njson::parse(R"({"module":"m","packages":["x"]})"));
  EXPECT_EQ(wrong.error(), "web_app_packages: invalid arguments: unknown field `packages`, expected `add` or `remove`");

  // A null module and a missing one are both fine, so callers need not strip the key or supply it.
  EXPECT_TRUE(parse_in_process_build_web_app_args(njson::parse(R"({"module":null})")).has_value());
  EXPECT_TRUE(parse_in_process_build_web_app_args(njson::object()).has_value());
  // This reader has no fields at all, so once the module is gone any key that remains is an error.
  EXPECT_EQ(parse_in_process_build_web_app_args(njson::parse(R"({"module":"m","force":true})")).error(),
            "build_web_app: invalid arguments: unknown field `force`, there are no fields");
}

// Holds the seventeen keys of the pack reader in its own order. The token is listed because it is
// a legal argument, even though the audit inputs leave it out.
constexpr const char* kPackKeys =
    "expected one of `module`, `action`, `repository`, `name`, `source_ref`, `accept_commit`, `bound_prefix`, "
    "`mode`, `message`, `version`, `prefix`, `tools`, `heartbeats`, `screens`, `views`, `token`, `connection`";

TEST(RecordArguments, Pack) {
  const auto p = reader(deserialize_pack_args);
  // Held in a named string for as long as the table, whose rows keep bare pointers to their texts.
  const std::string capital = std::string("unknown field `Module`, ") + kPackKeys;
  // The pack action takes null as its map value but refuses an empty object. The lists tools and
  // views refuse null, whereas an optional field such as repository accepts it. A view is either
  // an object or a pair of id and label in that order. Elements are read before the length is
  // checked, so [1,"V","x"] complains about the number 1 and not about the third element. When
  // both fields of a view are missing, id is the one reported.
  const Case cases[] = {
      {"module and action", p, R"({"module":"m","action":"list"})", ""},
      {"empty", p, "{}", "missing field `module`"},
      {"module only", p, R"({"module":"m"})", "missing field `action`"},
      {"Install", p, R"({"module":"m","action":"Install"})",
       "unknown variant `Install`, expected one of `list`, `preview`, `install`, `update`, `remove`, `init`, "
       "`connect`, `adopt`, `fork`, `restore`, `migrate`, `push`, `apply`, `resolve`, `credential`, `outdated`"},
      {"install map", p, R"({"module":"m","action":{"install":null}})", ""},
      {"install map value", p, R"({"module":"m","action":{"install":{}}})", "invalid type: map, expected unit"},
      {"two-key map", p, R"({"module":"m","action":{"install":null,"list":null}})",
       "invalid value: map, expected map with a single key"},
      {"action null", p, R"({"module":"m","action":null})", "invalid type: null, expected string or map"},
      {"capital Module", p, R"({"Module":"m","action":"list"})", capital.c_str()},
      {"repository null", p, R"({"module":"m","action":"list","repository":null})", ""},
      {"tools null", p, R"({"module":"m","action":"adopt","tools":null})", "invalid type: null, expected a sequence"},
      {"tools number", p, R"({"module":"m","action":"adopt","tools":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"views null", p, R"({"module":"m","action":"adopt","views":null})", "invalid type: null, expected a sequence"},
      {"view pair", p, R"({"module":"m","action":"adopt","views":[["v","V"]]})", ""},
      {"view one element", p, R"({"module":"m","action":"adopt","views":[["v"]]})",
       "invalid length 1, expected struct PackViewArg with 2 elements"},
      {"view three elements", p, R"({"module":"m","action":"adopt","views":[["v","V","x"]]})",
       "invalid length 3, expected fewer elements in array"},
      {"view element read before its length", p, R"({"module":"m","action":"adopt","views":[[1,"V","x"]]})",
       "invalid type: integer `1`, expected a string"},
      {"view without label", p, R"({"module":"m","action":"adopt","views":[{"id":"v"}]})", "missing field `label`"},
      {"view without either", p, R"({"module":"m","action":"adopt","views":[{}]})", "missing field `id`"},
      {"view further key", p, R"({"module":"m","action":"adopt","views":[{"id":"v","label":"V","icon":"i"}]})",
       "unknown field `icon`, expected `id` or `label`"},
      {"view string", p, R"({"module":"m","action":"adopt","views":["v"]})",
       "invalid type: string \"v\", expected struct PackViewArg"},
  };
  run(cases);

  // Missing lists read as empty, while missing single values stay unset, so a caller cannot tell a
  // missing tools list from an empty one.
  auto bare = deserialize_pack_args(njson::parse(R"({"module":"m","action":"list"})"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->tools.empty() && bare->heartbeats.empty() && bare->views.empty());
  EXPECT_FALSE(bare->repository || bare->screens || bare->token || bare->connection);
  // Both forms of a view appear in one list. The second is written label first to show that
  // objects are matched by key, while the pair is matched by position.
  auto full = deserialize_pack_args(njson::parse(
      R"({"module":"m","action":{"outdated":null},"token":"","views":[["a","A"],{"label":"B","id":"b"}],
          "tools":["t1"],"heartbeats":["h"]})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->action, PackAction::kOutdated);
  // An empty token is kept as a given value and does not become unset.
  EXPECT_EQ(full->token, "");
  // The size is asserted before indexing, since reading past the end of a vector is undefined.
  ASSERT_EQ(full->views.size(), 2u);
  EXPECT_EQ(full->views[0].id, "a");
  EXPECT_EQ(full->views[0].label, "A");
  EXPECT_EQ(full->views[1].id, "b");
  EXPECT_EQ(full->views[1].label, "B");
  EXPECT_EQ(full->tools, std::vector<std::string>{"t1"});
}

TEST(RecordArguments, AiIntegration) {
  // Reads the module together with the request; as with git, the fields of the request are nested
  // in the record and reached through request.
  const auto a = reader(deserialize_ai_integration_args);
  // Complaints come in the same order as for git: a bad value of a known field goes before an
  // unknown key. A model may be a pair or an object, but a pair that is too long gives a different
  // text from the one for pack views. In the conversion settings ocr_preset and automatic may be
  // left out but not set to null. As an array the settings need three elements and take at most
  // five: [1,2] fails, [1,2,[]] passes and six elements fail.
  const Case cases[] = {
      {"module and action", a, R"({"module":"m","action":"status"})", ""},
      {"no module, wrong action", a, R"({"action":"nope"})", "missing field `module`"},
      {"module a number", a, R"({"action":"nope","module":1})", "invalid type: integer `1`, expected a string"},
      {"Status", a, R"({"module":"m","action":"Status"})",
       "unknown variant `Status`, expected one of `status`, `save_connection`, `remove_connection`, "
       "`select_feature`, `save_conversion_settings`"},
      {"status map null", a, R"({"module":"m","action":{"status":null}})", ""},
      {"status map empty", a, R"({"module":"m","action":{"status":{}}})", ""},
      {"status map one", a, R"({"module":"m","action":{"status":1}})", "invalid type: integer `1`, expected unit"},
      {"empty map", a, R"({"module":"m","action":{}})", "invalid value: map, expected map with a single key"},
      {"two keys", a, R"({"module":"m","action":{"status":null,"select_feature":null}})",
       "invalid value: map, expected map with a single key"},
      {"action null", a, R"({"module":"m","action":null})", "invalid type: null, expected string or map"},
      {"enabled null", a, R"({"module":"m","action":"status","enabled":null})", ""},
      {"enabled string", a, R"({"module":"m","action":"status","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"capital Module", a, R"({"module":"m","action":"status","Module":"x"})", "unknown field `Module`"},
      {"unknown waits for enabled", a, R"({"module":"m","action":"status","aaa":1,"enabled":"x"})",
       "invalid type: string \"x\", expected a boolean"},
      {"models null", a, R"({"module":"m","action":"status","models":null})", ""},
      {"models string", a, R"({"module":"m","action":"status","models":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"model pair", a, R"({"module":"m","action":"status","models":[["gpt","chat"]]})", ""},
      {"model one element", a, R"({"module":"m","action":"status","models":[["gpt"]]})",
       "invalid length 1, expected struct AiModel with 2 elements"},
      {"model three elements", a, R"({"module":"m","action":"status","models":[["gpt","chat","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"model further key", a, R"({"module":"m","action":"status","models":[{"id":"g","operation":"o","x":1}]})",
       "unknown field `x`, expected `id` or `operation`"},
      {"model without operation", a, R"({"module":"m","action":"status","models":[{"id":"g"}]})",
       "missing field `operation`"},
      {"model string", a, R"({"module":"m","action":"status","models":["g"]})",
       "invalid type: string \"g\", expected struct AiModel"},
      {"conversion object", a,
       R"({"module":"m","action":"status","conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":[]}})",
       ""},
      {"conversion ocr null", a,
       R"({"module":"m","action":"status","conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":[],"ocr_preset":null}})",
       "invalid type: null, expected a string"},
      {"conversion automatic null", a,
       R"({"module":"m","action":"status","conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":[],"automatic":null}})",
       "invalid type: null, expected a boolean"},
      {"conversion negative", a, R"({"module":"m","action":"status","conversion":{"max_input_bytes":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"conversion fraction", a, R"({"module":"m","action":"status","conversion":{"max_input_bytes":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"conversion max", a,
       R"({"module":"m","action":"status","conversion":{"max_input_bytes":18446744073709551615,"timeout_seconds":0,"excluded_path_prefixes":[""]}})",
       ""},
      {"conversion array", a, R"({"module":"m","action":"status","conversion":[1,2,[]]})", ""},
      {"conversion array of two", a, R"({"module":"m","action":"status","conversion":[1,2]})",
       "invalid length 2, expected struct ConversionSettingsRequest with 5 elements"},
      {"conversion array of six", a, R"({"module":"m","action":"status","conversion":[1,2,[],"p",true,0]})",
       "invalid length 6, expected 5 elements in sequence"},
      {"conversion missing two", a, R"({"module":"m","action":"status","conversion":{"max_input_bytes":1}})",
       "missing field `timeout_seconds`"},
      {"conversion unknown", a, R"({"module":"m","action":"status","conversion":{"preset":"x"}})",
       "unknown field `preset`, expected one of `max_input_bytes`, `timeout_seconds`, `excluded_path_prefixes`, "
       "`ocr_preset`, `automatic`"},
      {"conversion string", a, R"({"module":"m","action":"status","conversion":"x"})",
       "invalid type: string \"x\", expected struct ConversionSettingsRequest"},
  };
  run(cases);

  // The conversion object gives just its three required fields, so the defaults of the other two
  // can be checked below.
  auto read = deserialize_ai_integration_args(njson::parse(
      R"({"module":"m","action":"save_connection","secret":"","enabled":false,"models":[["a","chat"],{"operation":"embed","id":"b"}],
          "conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":[]}})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->request.action, AiAction::kSaveConnection);
  EXPECT_EQ(read->request.secret, "");
  // Comparing with false also proves that the field was set, because an empty optional does not
  // equal false. EXPECT_FALSE would accept both.
  EXPECT_EQ(read->request.enabled, false);
  ASSERT_TRUE(read->request.models.has_value());
  ASSERT_EQ(read->request.models->size(), 2u);
  // The second model is written operation first, so a reader that went by position would swap
  // these two values.
  EXPECT_EQ((*read->request.models)[1].id, "b");
  EXPECT_EQ((*read->request.models)[1].operation, "embed");
  ASSERT_TRUE(read->request.conversion.has_value());
  // The expected preset is taken from the function that supplies it, not from a literal, so the
  // default can change without touching this test.
  EXPECT_EQ(read->request.conversion->ocr_preset, conversion::default_ocr_preset());
  EXPECT_FALSE(read->request.conversion->automatic);
  EXPECT_EQ(read->request.conversion->timeout_seconds, 2u);
  // The positional form follows the field order: input bytes, timeout, excluded prefixes, preset
  // and automatic. The last two differ from their defaults, which shows that they were really
  // read.
  auto positional = deserialize_ai_integration_args(
      njson::parse(R"({"module":"m","action":"status","models":[],"conversion":[1,2,["x/"],"p",true]})"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  // An empty models list is present and empty; the bare request below leaves the optional unset
  // instead.
  EXPECT_TRUE(positional->request.models->empty());
  EXPECT_EQ(positional->request.conversion->excluded_path_prefixes, std::vector<std::string>{"x/"});
  EXPECT_EQ(positional->request.conversion->ocr_preset, "p");
  EXPECT_TRUE(positional->request.conversion->automatic);
  // With no settings given the conversion itself is unset, and no record full of defaults takes
  // its place.
  auto bare = deserialize_ai_integration_args(njson::parse(R"({"module":"m","action":"status"})"));
  EXPECT_FALSE(bare->request.models || bare->request.conversion || bare->request.enabled || bare->request.label);
}

TEST(RecordArguments, Catalogue) {
  // Finding needs no argument at all, while using a tool requires its name.
  const auto find = reader(deserialize_find_tools_args);
  const auto use = reader(deserialize_use_tool_args);
  // The find reader takes null for the fields tried, but it does not convert types: neither "true"
  // nor 1 passes as a boolean. For the use reader a null module is fine, while null args are
  // refused: args must be a map or be left out.
  const Case cases[] = {
      {"find empty", find, "{}", ""},
      {"find nulls", find, R"({"query":null,"limit":null,"include_schema":null,"modules":null,"cascade":null})", ""},
      {"include_schema string", find, R"({"include_schema":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"include_schema number", find, R"({"include_schema":1})", "invalid type: integer `1`, expected a boolean"},
      {"limit zero", find, R"({"limit":0})", ""},
      {"limit negative", find, R"({"limit":-5})", "invalid value: integer `-5`, expected usize"},
      {"modules string", find, R"({"modules":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"kind technique", find, R"({"kind":"technique"})", ""},
      {"capital Query", find, R"({"Query":"x"})",
       "unknown field `Query`, expected one of `query`, `limit`, `include_schema`, `include_detail`, `kind`, "
       "`module`, `modules`, `cascade`"},
      {"use empty", use, "{}", "missing field `tool`"},
      {"use tool only", use, R"({"tool":"t"})", ""},
      {"use nulls", use, R"({"tool":"t","module":null,"args":{}})", ""},
      {"tool null", use, R"({"tool":null})", "invalid type: null, expected a string"},
      {"args null", use, R"({"tool":"t","args":null})", "invalid type: null, expected a map"},
      {"args array", use, R"({"tool":"t","args":[]})", "invalid type: sequence, expected a map"},
      {"use extra", use, R"({"tool":"t","extra":1})",
       "unknown field `extra`, expected one of `tool`, `module`, `args`"},
  };
  run(cases);

  // Duplicates and the blank name are kept, so removing them or giving them a meaning is up to the
  // caller.
  auto modules = deserialize_find_tools_args(njson::parse(R"({"modules":["a","a",""],"cascade":true})"));
  EXPECT_EQ(modules->modules, (std::vector<std::string>{"a", "a", ""}));
  // Comparing with true checks the value and that the optional is set.
  EXPECT_EQ(modules->cascade, true);
  EXPECT_FALSE(modules->query || modules->limit || modules->include_schema || modules->module);
  // Missing args become an empty object and not null, so a tool can treat them as a map without a
  // check of its own.
  auto tool = deserialize_use_tool_args(njson::parse(R"({"tool":"t"})"));
  EXPECT_FALSE(tool->module.has_value());
  EXPECT_EQ(tool->args, njson::object());
  // The inner arguments are handed on as they are, including a null deep inside an array; what
  // they mean is for the named tool to decide.
  auto nested = deserialize_use_tool_args(njson::parse(R"({"tool":"t","args":{"x":[1,{"y":null}]}})"));
  EXPECT_EQ(nested->args, njson::parse(R"({"x":[1,{"y":null}]})"));
  // The same wrapper as for search_files, here with another name, shows that the prefix comes from
  // the caller and not from the reader.
  EXPECT_EQ(in_process_arguments_error("use_tool", deserialize_use_tool_args(njson::object()).error()),
            "use_tool: invalid arguments: missing field `tool`");
}

TEST(RecordArguments, SchemaAndQuery) {
  // The schema reader takes an object with one required field, while the query reader accepts
  // either an object or a pair.
  const auto apply = reader(deserialize_apply_schema_args);
  const auto sql = reader(deserialize_sql_args);
  // For the schema reader inventory refuses null, while migration, confirm, offset, limit and
  // fingerprint accept it. A confirm without a migration reads well, so the reader does not check
  // that the two belong together. For the query reader an unknown key is reported before the
  // missing sql, as the params row shows. Its array form must hold exactly two elements, and an
  // empty sql text is accepted.
  const Case cases[] = {
      {"apply module alone", apply, R"({"module":"m"})", ""},
      {"apply nulls", apply,
       R"({"module":"m","migration":null,"confirm":null,"offset":null,"limit":null,"fingerprint":null})", ""},
      {"inventory null", apply, R"({"module":"m","inventory":null})", "invalid type: null, expected a boolean"},
      {"include_configuration string", apply, R"({"module":"m","include_configuration":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"confirm without migration", apply, R"({"module":"m","confirm":"c"})", ""},
      {"limit negative", apply, R"({"module":"m","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"limit 1e2", apply, R"({"module":"m","limit":1e2})", "invalid type: floating point `100.0`, expected usize"},
      {"limit max", apply, R"({"module":"m","offset":0,"limit":18446744073709551615})", ""},
      {"apply capital Module", apply, R"({"Module":"m"})",
       "unknown field `Module`, expected one of `module`, `migration`, `confirm`, `inventory`, `offset`, `limit`, "
       "`fingerprint`, `include_configuration`"},
      {"query module alone", sql, R"({"module":"m"})", "missing field `sql`"},
      {"query empty", sql, "{}", "missing field `module`"},
      {"query params", sql, R"({"module":"m","params":{}})", "unknown field `params`, expected `module` or `sql`"},
      {"query empty sql", sql, R"({"module":"m","sql":""})", ""},
      {"query null sql", sql, R"({"module":"m","sql":null})", "invalid type: null, expected a string"},
      {"query pair", sql, R"(["m","SELECT 1"])", ""},
      {"query one element", sql, R"(["m"])", "invalid length 1, expected struct SqlArgs with 2 elements"},
      {"query three elements", sql, R"(["m","s","x"])", "invalid length 3, expected fewer elements in array"},
      {"query string", sql, R"("SELECT 1")", "invalid type: string \"SELECT 1\", expected struct SqlArgs"},
  };
  run(cases);

  auto bare = deserialize_apply_schema_args(njson::parse(R"({"module":"m"})"));
  // These two flags are false when left out. The fields on the next line are optionals and are
  // unset instead.
  EXPECT_FALSE(bare->inventory || bare->include_configuration);
  EXPECT_FALSE(bare->migration || bare->confirm || bare->offset || bare->limit || bare->fingerprint);
  // An offset of 0 is stored as a given value, so it can be told apart from no offset.
  auto inventory = deserialize_apply_schema_args(njson::parse(R"({"module":"m","inventory":true,"offset":0})"));
  EXPECT_TRUE(inventory->inventory);
  EXPECT_EQ(inventory->offset, 0u);
  // The pair is read by position: the module first, then the query text.
  auto pair = deserialize_sql_args(njson::parse(R"(["m","SELECT 1"])"));
  EXPECT_EQ(pair->module, "m");
  EXPECT_EQ(pair->sql, "SELECT 1");
}

TEST(RecordArguments, Bots) {
  // Eight readers share the table below. Those with optional fields treat null as left out, while
  // required names must be strings.
  const auto ask = reader(deserialize_bot_ask_args);
  const auto archive = reader(deserialize_archive_bot_args);
  const auto restore = reader(deserialize_restore_bot_args);
  const auto list = reader(deserialize_bot_mcp_bot_args);
  const auto remove = reader(deserialize_bot_mcp_named_args);
  const auto save = reader(tool_kit::deserialize_bot_mcp_save_args);
  const auto begin = reader(tool_kit::deserialize_bot_mcp_oauth_begin_args);
  const auto finish = reader(tool_kit::deserialize_bot_mcp_oauth_finish_args);
  // Beginning an OAuth connection takes neither bearer nor setup_url, though the save reader
  // accepts both. The two rows that try them need this list as the tail of their error.
  constexpr const char* kBeginKeys =
      "expected one of `module`, `name`, `url`, `redirect_uri`, `bot`, `tools`, `enabled`, `use_rule`, "
      "`allow_private`, `client_id`, `client_secret`, `scopes`";
  // Both messages are named strings because the rows keep pointers to their characters, which must
  // stay valid until run returns.
  const std::string bearer = std::string("unknown field `bearer`, ") + kBeginKeys;
  const std::string setup = std::string("unknown field `setup_url`, ") + kBeginKeys;
  // A context may be null or left out, but an array or a string is refused, since it must be a
  // map. When both url and redirect_uri are missing, url is the one reported, following the field
  // order. The auth value "Bearer" passes as it is: the reader does not hold it to a fixed set of
  // spellings. An empty callback_url is accepted too, as the reader does not check that it is an
  // address.
  const Case cases[] = {
      {"ask three", ask, R"({"module":"m","name":"n","body":"b"})", ""},
      {"ask context null", ask, R"({"module":"m","name":"n","body":"b","context":null})", ""},
      {"ask context array", ask, R"({"module":"m","name":"n","body":"b","context":[]})",
       "invalid type: sequence, expected a map"},
      {"ask context string", ask, R"({"module":"m","name":"n","body":"b","context":"c"})",
       "invalid type: string \"c\", expected a map"},
      {"ask empty", ask, "{}", "missing field `module`"},
      {"ask without body", ask, R"({"module":"m","name":"n"})", "missing field `body`"},
      {"archive null name", archive, R"({"module":"m","name":null})", "invalid type: null, expected a string"},
      {"archive further key", archive, R"({"module":"m","name":"n","force":true})",
       "unknown field `force`, expected `module` or `name`"},
      {"archive capital Name", archive, R"({"module":"m","Name":"n"})",
       "unknown field `Name`, expected `module` or `name`"},
      {"restore null new_name", restore, R"({"module":"m","name":"n","new_name":null})", ""},
      {"list module alone", list, R"({"module":"m"})", ""},
      {"remove null bot", remove, R"({"module":"m","name":"n","bot":null})", ""},
      {"remove without name", remove, R"({"module":"m","bot":"b"})", "missing field `name`"},
      {"save two", save, R"({"module":"m","name":"n"})", ""},
      {"save nulls", save,
       R"({"module":"m","name":"n","tools":null,"scopes":null,"enabled":null,"allow_private":null})", ""},
      {"save enabled string", save, R"({"module":"m","name":"n","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"save tools string", save, R"({"module":"m","name":"n","tools":"t"})",
       "invalid type: string \"t\", expected a sequence"},
      {"save tools number", save, R"({"module":"m","name":"n","tools":["t",1]})",
       "invalid type: integer `1`, expected a string"},
      {"save Bearer auth", save, R"({"module":"m","name":"n","auth":"Bearer"})", ""},
      {"begin bearer", begin, R"({"module":"m","name":"n","url":"u","redirect_uri":"r","bearer":"t"})", bearer.c_str()},
      {"begin setup_url", begin, R"({"module":"m","name":"n","url":"u","redirect_uri":"r","setup_url":"s"})",
       setup.c_str()},
      {"begin without url and redirect", begin, R"({"module":"m","name":"n"})", "missing field `url`"},
      {"begin without redirect", begin, R"({"module":"m","name":"n","url":"u"})", "missing field `redirect_uri`"},
      {"finish code", finish, R"({"module":"m","name":"n","callback_url":"c","code":"x"})",
       "unknown field `code`, expected one of `module`, `name`, `callback_url`"},
      {"finish three", finish, R"({"module":"m","name":"n","callback_url":""})", ""},
  };
  run(cases);

  // An empty context is present and is an empty object; without the key the optional stays unset,
  // as the next expectation shows.
  auto ask_read = deserialize_bot_ask_args(njson::parse(R"({"module":"m","name":"n","body":"b","context":{}})"));
  ASSERT_TRUE(ask_read->context.has_value());
  EXPECT_EQ(*ask_read->context, njson::object());
  EXPECT_FALSE(deserialize_bot_ask_args(njson::parse(R"({"module":"m","name":"n","body":"b"})"))->context);
  // An empty new name is kept as given. Null, which the table shows to be accepted, is the way to
  // leave it out.
  EXPECT_EQ(deserialize_restore_bot_args(njson::parse(R"({"module":"m","name":"n","new_name":""})"))->new_name, "");

  // The input is full of empty values to show that the reader keeps them: a caller can tell "set
  // to empty" from "not mentioned".
  auto saved = tool_kit::deserialize_bot_mcp_save_args(njson::parse(
      R"({"module":"m","name":"n","tools":[],"setup_url":"","client_id":"","client_secret":"","allow_private":true,
          "scopes":["a"],"auth":"Bearer","bearer":"tok"})"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The optional must hold a list before its emptiness can be checked. An empty tools list and a
  // null one are different requests, and the null form is read further below.
  ASSERT_TRUE(saved->tools.has_value());
  EXPECT_TRUE(saved->tools->empty());
  EXPECT_EQ(saved->setup_url, "");
  EXPECT_EQ(saved->client_id, "");
  EXPECT_EQ(saved->client_secret, "");
  EXPECT_EQ(saved->allow_private, true);
  EXPECT_EQ(saved->scopes, std::vector<std::string>{"a"});
  // The capital letter survives, so the value has not been lowered or matched against known kinds
  // by the time it reaches the record.
  EXPECT_EQ(saved->auth, "Bearer");
  EXPECT_EQ(saved->bearer, "tok");
  // Fields that the input does not name stay unset, even though so many others were given as
  // empty.
  EXPECT_FALSE(saved->url || saved->bot || saved->enabled || saved->use_rule);
  // Null reads as unset, in contrast to the empty list above, which stays present.
  auto bare = tool_kit::deserialize_bot_mcp_save_args(njson::parse(R"({"module":"m","name":"n","tools":null})"));
  EXPECT_FALSE(bare->tools || bare->scopes || bare->allow_private);
  // The begin reader makes the same distinction: an empty scopes list is present, so asking for no
  // scopes differs from not naming them.
  auto begun = tool_kit::deserialize_bot_mcp_oauth_begin_args(
      njson::parse(R"({"module":"m","name":"n","url":"u","redirect_uri":"r","scopes":[]})"));
  EXPECT_EQ(begun->redirect_uri, "r");
  ASSERT_TRUE(begun->scopes.has_value());
  EXPECT_TRUE(begun->scopes->empty());
}

}  // namespace
}  // namespace kavro::tool_kit
