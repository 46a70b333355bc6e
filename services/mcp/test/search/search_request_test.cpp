// search_files' argument checks and its statement, compared as text: every
// refusal with its wording, and the statements as the database receives them.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "search/search_request.hpp"
#include "search/search_statement.hpp"

namespace kavro::search {
namespace {

using njson = nlohmann::json;
using tool_kit::SearchFilesArgs;
using tool_kit::SearchNameMatch;

// A module and one known field are enough to be accepted, so in the tables below the edit made to
// these arguments alone decides the outcome.
SearchFilesArgs with_fields(std::vector<std::string> fields = {"path"}) {
  SearchFilesArgs a;
  a.module = "m";
  a.fields = std::move(fields);
  return a;
}

// Folds both outcomes into one string, so a row can expect "accepted" in the same column where
// others expect a refusal's wording.
std::string refusal_of(SearchFilesArgs args) {
  auto request = normalize_search_files_args(std::move(args));
  return request ? std::string("accepted") : request.error();
}

// Rows that break two rules at once pin which check runs first; the others pin the wording of a
// single refusal. Reordering the checks can therefore fail this test even when every message stays
// the same.
TEST(SearchRequest, RefusalsInTheirOrderAndWording) {
  struct Case {
    std::string_view name;
    SearchFilesArgs args;
    std::string want;
  };
  // Builds fresh arguments for each row, so an edit in one row can't leak into the next.
  auto a = [](auto&& edit) {
    auto args = with_fields();
    edit(args);
    return args;
  };
  // An absent list and an empty one must give this same text.
  const std::string fields_required =
      R"(search_files: fields is required. Request only the fields you need (for example ["path","name","summary"]). All search uses module tables — for line regex on one known file use search_file against the canonical bucket.)";
  const Case cases[] = {
      {"no fields", a([](auto& x) { x.fields.reset(); }), fields_required},
      {"empty fields", a([](auto& x) { x.fields = std::vector<std::string>{}; }), fields_required},
      {"query and body", a([](auto& x) {
         // The empty query still counts as given: the conflict is decided by presence, and it is
         // reported before the blank check gets to look at the text.
         x.query = "";
         x.search_body = "w";
       }),
       "search_files: query and search_body are the same full-text mode; use only one"},
      {"blank query", a([](auto& x) { x.query = "  "; }), "search_files: query cannot be blank"},
      {"crossed bounds", a([](auto& x) {
         // The unknown field is here on purpose. The bounds message must win, which shows that the
         // bounds are compared before the field names are checked.
         x.min_body_len = 5;
         x.max_body_len = 4;
         x.fields->push_back("nope");
       }),
       "search_files: invalid_filter: min_body_len must not exceed max_body_len"},
      {"equal bounds", a([](auto& x) {
         // Bounds are inclusive, so 5 and 5 is a valid range holding one length.
         x.min_body_len = 5;
         x.max_body_len = 5;
       }),
       "accepted"},
      {"capital field", a([](auto& x) { x.fields->push_back("Path"); }),
       "search_files: fields must name supported fresh repo fields"},
      {"repeated and spaced field", a([](auto& x) { x.fields->push_back(" path "); }), "accepted"},
      {"blank name", a([](auto& x) { x.search_name = " "; }), "search_files: search_name cannot be blank"},
      {"blank words via query", a([](auto& x) { x.search_body = "\xE3\x80\x80"; }),
       "search_files: search_body cannot be blank"},
      {"blank pattern", a([](auto& x) { x.pattern = ""; }), "search_files: pattern cannot be blank"},
      {"blank semantic", a([](auto& x) { x.semantic_query = "   "; }), "search_files: semantic_query cannot be blank"},
      {"blank node path", a([](auto& x) { x.node_path = ""; }), "search_files: node_path cannot be blank"},
      {"score without semantic", a([](auto& x) { x.fields->push_back("score"); }),
       "search_files: fields includes `score`, which requires a non-empty semantic_query"},
      {"score with semantic", a([](auto& x) {
         // The same field is refused in the row above; adding semantic_query is what makes score
         // available.
         x.fields->push_back("score");
         x.semantic_query = "cats";
       }),
       "accepted"},
      {"sort order with semantic", a([](auto& x) {
         // A sort order alone counts as an explicit sort, even with no sort_by.
         x.semantic_query = "cats";
         x.sort_order = tool_kit::SearchSortOrder::kAsc;
       }),
       "search_files: explicit sort cannot be set with semantic_query; vector search uses KNN ordering"},
      {"words and semantic", a([](auto& x) {
         x.search_body = "w";
         x.semantic_query = "cats";
       }),
       "search_files: search_body and semantic_query cannot be combined; use one body match mode per call"},
      {"pattern and semantic", a([](auto& x) {
         x.pattern = "w";
         x.semantic_query = "cats";
       }),
       "search_files: pattern and semantic_query cannot be combined; use one body match mode per call"},
      {"pattern and words", a([](auto& x) {
         // The words arrive through query, yet the refusal speaks of search_body, because query is
         // only another way to fill that field.
         x.pattern = "w";
         x.query = "w";
       }),
       "search_files: pattern and search_body cannot be combined; use regex or full-text, not both"},
      {"sort with words", a([](auto& x) {
         x.search_body = "w";
         x.sort_by = tool_kit::SearchSortBy::kName;
       }),
       "search_files: explicit sort cannot be set with search_body; body full-text uses BM25 relevance"},
      {"fulltext without name", a([](auto& x) { x.name_match = SearchNameMatch::kFulltext; }),
       "search_files: name_match fulltext requires search_name"},
      {"fulltext with query words", a([](auto& x) {
         // search_name is filled in so that the missing-name refusal can't answer first and hide
         // the conflict with the words.
         x.name_match = SearchNameMatch::kFulltext;
         x.search_name = "n";
         x.query = "w";
       }),
       "search_files: name_match fulltext uses repo_node_searchable_name_ft, which is not on repo_node_body; do not "
       "combine it with search_body or semantic_query"},
      {"fulltext with sort", a([](auto& x) {
         x.name_match = SearchNameMatch::kFulltext;
         x.search_name = "n";
         x.sort_by = tool_kit::SearchSortBy::kName;
       }),
       "search_files: explicit sort cannot be set with name_match fulltext; name full-text uses BM25 relevance"},
      {"exact without name", a([](auto& x) { x.name_match = SearchNameMatch::kExact; }),
       "search_files: name_match exact requires search_name"},
      {"exact with a blank type", a([](auto& x) {
         // A blank entry doesn't count as a type, so a list holding only " " is refused like an
         // empty one.
         x.name_match = SearchNameMatch::kExact;
         x.search_name = "n";
         x.file_types = {" "};
       }),
       "search_files: name_match exact requires file_types"},
      {"exact with md", a([](auto& x) {
         x.name_match = SearchNameMatch::kExact;
         x.search_name = "n";
         x.file_types = {"md"};
       }),
       "accepted"},
      {"first bad key in order", a([](auto& x) {
         // nlohmann's default object keeps its keys sorted, so the order is "", "9a", "b" whatever
         // order they are written in. The empty key is reported first, which is why nothing
         // follows the dot in the message.
         x.properties = njson{{"b", njson::array()}, {"9a", 1}, {"", 1}};
       }),
       "search_files: properties. is not an identifier key"},
      {"digit key", a([](auto& x) {
         x.properties = njson{{"9a", 1}};
       }),
       "search_files: properties.9a is not an identifier key"},
      {"null value", a([](auto& x) {
         // JSON null is not taken as a scalar, so it can't be used to ask for a missing property.
         x.properties = njson{{"a", nullptr}};
       }),
       "search_files: properties.a must be a scalar"},
      {"object value", a([](auto& x) {
         x.properties = njson{{"a", njson::object()}};
       }),
       "search_files: properties.a must be a scalar"},
      {"scalars", a([](auto& x) {
         // A leading underscore is allowed in a key, with digits after it; booleans, fractions and
         // strings all pass as values.
         x.properties = njson{{"_a1", true}, {"b", 1.5}, {"c", "x"}};
       }),
       "accepted"},
  };
  // The trace adds the row's name to a failure, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.args), c.want);
  }
  // Only query carries the words here, and it must clash with semantic_query just as search_body
  // does.
  auto request = normalize_search_files_args(a([](auto& x) {
    x.query = " words ";
    x.semantic_query = "s";
    x.search_body.reset();
    x.pattern.reset();
  }));
  ASSERT_FALSE(request);  // words and meaning together
  // An accepted query moves to search_body and is left unset itself, so later code has one field
  // to read. The text keeps its outer spaces: trimming decides whether it is blank but does not
  // change what is searched for.
  auto words = normalize_search_files_args(a([](auto& x) { x.query = " words "; }));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->search_body, " words ");
  EXPECT_FALSE(words->query);
}

// These plans go straight to compose_search_statement without passing through
// normalize_search_files_args, so the composer's own checks and defaults are what get tested.
SearchPlan plan_for(std::vector<std::string> fields, std::uint64_t limit = 50) {
  SearchPlan p;
  p.fields = std::move(fields);
  p.limit = limit;
  return p;
}

// The grant condition is taken from the constant rather than spelled out, so a change to its
// wording passes through to every expected statement. It has to be defined before the strings
// built from it, since these globals are initialized in order.
const std::string G = std::string(kGrantTest);
const std::string kBodyLen = "(IF conversion = NONE OR " + G + " { body_len } ELSE { NONE })";
// The three columns that accompany body data. Only the source of the conversion value varies: a
// plain column when reading repo_node_body, the linked row when reading repo_node.
std::string provenance(const std::string& conversion) {
  return "fn::grant_path(dir, name, file_type) AS __kavro_conversion_path, (file_type INSIDE $described_file_types) AS "
         "__kavro_described_media, IF " +
         G + " { " + conversion + " } ELSE { NONE } AS __kavro_conversion";
}
const std::string kProvenance = provenance("conversion");
// A read of repo_node takes the file-level values through the linked body row.
const std::string kLink = "type::record('repo_node_body', IF type::is_record(id) { record::id(id) } ELSE { id })";
// Without the grant the length falls back to the row's own body_len, not to NONE as the other
// gated values do.
const std::string kNodeBodyLen = "(IF " + G + " { " + kLink + ".body_len } ELSE { body_len })";
const std::string kNodeProvenance = provenance(kLink + ".conversion");

// The whole text is compared, so spacing and column order matter. Requested fields come first,
// then the provenance columns where they apply, then the sort key and id unless already requested,
// and last the ranking value of a full-text or vector search.
TEST(SearchStatement, StatementsAsTheDatabaseReceivesThem) {
  struct Case {
    std::string_view name;
    SearchPlan plan;
    std::string want;
  };
  auto p = [](std::vector<std::string> fields, auto&& edit, std::uint64_t limit = 50) {
    auto plan = plan_for(std::move(fields), limit);
    edit(plan);
    return plan;
  };
  auto none = [](SearchPlan&) {};
  // With nothing chosen, the newest update comes first and id breaks ties. Asking for words
  // switches the table to repo_node_body and orders by score. In the row with id twice, "id" and "
  // id" collapse into one column, and the requested updated_at is not added again.
  const Case cases[] = {
      {"path and name", p({"path", "name"}, none),
       "SELECT fn::grant_path(dir, name, file_type) AS path, name, updated_at, record::id(id) AS id FROM repo_node "
       "ORDER BY updated_at DESC, id ASC LIMIT 50;"},
      {"body words",
       p(
           {"path"}, [](auto& x) { x.has_search_body = true; }, 10),
       "SELECT fn::grant_path(dir, name, file_type) AS path, " + kProvenance +
           ", record::id(id) AS id, search::score(0) AS __kavro_ft_score FROM repo_node_body WITH INDEX "
           "repo_node_body_ft WHERE " +
           G +
           " AND body != NONE AND body @0@ $search_body ORDER BY __kavro_ft_score "
           "DESC, id ASC LIMIT 10;"},
      {"vector with node path",
       p({"path", "score"},
         [](auto& x) {
           // A node path names a single node, so both the neighbour count and LIMIT drop from the
           // plan's 50 to 1. Without a node path they follow the plan, as the row with 41 shows.
           // Neither has an ORDER BY.
           x.has_query_vector = true;
           x.has_node_path = true;
         }),
       "SELECT fn::grant_path(dir, name, file_type) AS path, vector::similarity::cosine(embedding_body, $query_vector) "
       "AS score, " +
           kProvenance +
           ", record::id(id) AS id, vector::distance::knn() AS __kavro_knn_distance FROM "
           "repo_node_body WHERE " +
           G +
           " AND embedding_body <|1,COSINE|> $query_vector AND embedding_space = $query_space AND "
           "fn::grant_path(dir, name, file_type) = $node_path LIMIT 1;"},
      {"vector 41",
       p(
           {"id"}, [](auto& x) { x.has_query_vector = true; }, 41),
       "SELECT record::id(id) AS id, " + kProvenance +
           ", vector::distance::knn() AS __kavro_knn_distance FROM "
           "repo_node_body WHERE " +
           G +
           " AND embedding_body <|41,COSINE|> $query_vector AND embedding_space = $query_space LIMIT "
           "41;"},
      {"id twice, updated_at asked, name substring",
       p({"id", " id", "updated_at", "name"}, [](auto& x) { x.has_search_name = true; }),
       "SELECT record::id(id) AS id, updated_at, name FROM repo_node WHERE "
       "string::contains(string::lowercase(searchable_name), string::lowercase($search_name)) ORDER BY updated_at "
       "DESC, id ASC LIMIT 50;"},
      {"body in a name search",
       p({"body"},
         [](auto& x) {
           // Reading body from repo_node goes through the linked row behind the grant and brings
           // the provenance columns along. The sort key is selected too, although only body was
           // asked for.
           x.sort_by = tool_kit::SearchSortBy::kName;
           x.sort_order = tool_kit::SearchSortOrder::kAsc;
         }),
       "SELECT IF " + G + " { " + kLink + ".body } ELSE { NONE } AS body, " + kNodeProvenance +
           ", name, record::id(id) AS id FROM repo_node ORDER BY name ASC, id ASC LIMIT 50;"},
      {"sorted by length, filtered on the abstract",
       p({"name"},
         [](auto& x) {
           // No order is set, so the sort is descending. The summary filter reads the linked row
           // and adds the grant test to WHERE; otherwise a match would reveal a value that the
           // select list hides.
           x.sort_by = tool_kit::SearchSortBy::kBodyLen;
           x.properties = {{"summary", "s"}};
         }),
       "SELECT name, " + kNodeBodyLen + " AS body_len, record::id(id) AS id FROM repo_node WHERE (" + kLink +
           ".properties.summary = \"s\" OR (type::is_array(" + kLink + ".properties.summary) AND \"s\" INSIDE " +
           kLink + ".properties.summary)) AND " + G + " ORDER BY body_len DESC, id ASC LIMIT 50;"},
      {"exact name",
       p({"name"},
         [](auto& x) {
           // Exact matching compares name as it stands, while the substring search lowercases both
           // sides. The file types complete the index on name and type.
           x.has_search_name = true;
           x.name_match = SearchNameMatch::kExact;
           x.has_file_types = true;
         }),
       "SELECT name, updated_at, record::id(id) AS id FROM repo_node WITH INDEX repo_node_name_file_type_idx WHERE "
       "name = $search_name AND file_type INSIDE $file_types ORDER BY updated_at DESC, id ASC LIMIT 50;"},
      {"name fulltext",
       p({"summary", "directory"},
         [](auto& x) {
           // This ranking stays on repo_node, using its name index, and score replaces the
           // updated_at order. Asking for summary is gated by the grant but doesn't bring the
           // provenance columns.
           x.has_search_name = true;
           x.name_match = SearchNameMatch::kFulltext;
         }),
       "SELECT IF " + G + " { " + kLink +
           ".properties.summary } ELSE { NONE } AS summary, (name = 'README' AND file_type = 'md') "
           "AS directory, record::id(id) AS id, search::score(0) AS __kavro_ft_score FROM repo_node WITH INDEX "
           "repo_node_searchable_name_ft WHERE "
           "searchable_name @0@ $search_name ORDER BY __kavro_ft_score DESC, id ASC LIMIT 50;"},
      {"pattern, properties, subtree, bounds",
       p({"embedding_body_len", "embedding_body"},
         [](auto& x) {
           // The grant and the test for a missing body come before string::matches, so the pattern
           // is meant for rows that have text.
           x.has_pattern = true;
           // Filters keep the order given here, not the alphabetical one. Each matches either the
           // value itself or an array containing it. Values are written into the text as literals,
           // so the quote and the backslash must come out escaped.
           x.properties = {{"published", true}, {"status", "a\"b\\c"}, {"rank", 2}};
           // The subtree becomes a range on dir. "0" is the character right after "/", so
           // everything beginning with users/al"ice/ lies between the two bounds, while a sibling
           // such as users/al"ice2 falls outside.
           x.path_segments = std::vector<std::string>{"users", "al\"ice"};
           // The plan only says which bounds exist; their values stay as parameters, cast to
           // datetime and inclusive at both ends.
           x.has_created_after = x.has_created_before = x.has_updated_after = x.has_updated_before = true;
           x.has_min_body_len = x.has_max_body_len = true;
         }),
       "SELECT IF " + G + " { array::len(" + kLink + ".embedding_body) } ELSE { NONE } AS embedding_body_len, IF " + G +
           " { " + kLink + ".embedding_body } ELSE { NONE } AS embedding_body, " + kNodeProvenance +
           ", updated_at, record::id(id) AS id FROM repo_node WHERE " + G + " AND " + kLink +
           ".body != NONE AND "
           "string::matches(" +
           kLink +
           ".body, $pattern) AND (properties.`published` = true OR "
           "(type::is_array(properties.`published`) AND true INSIDE properties.`published`)) AND "
           "(properties.`status` = \"a\\\"b\\\\c\" OR (type::is_array(properties.`status`) AND \"a\\\"b\\\\c\" "
           "INSIDE properties.`status`)) AND (properties.`rank` = 2 OR (type::is_array(properties.`rank`) AND 2 "
           "INSIDE properties.`rank`)) AND dir >= \"users/al\\\"ice/\" AND dir < \"users/al\\\"ice0\" AND created_at "
           ">= "
           "<datetime>$created_after AND created_at <= <datetime>$created_before AND updated_at >= "
           "<datetime>$updated_after AND updated_at <= <datetime>$updated_before AND " +
           kNodeBodyLen + " >= $min_body_len AND " + kNodeBodyLen +
           " <= $max_body_len ORDER BY updated_at DESC, id ASC LIMIT 50;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compose_search_statement(c.plan);
    // Stops the test before the result is dereferenced, since a refusal holds no statement; the
    // rows after it then don't run.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// The composer refuses bad plans by itself, including several combinations that the argument check
// also refuses. Some wordings differ between the two, so the texts can't be shared.
TEST(SearchStatement, Refusals) {
  struct Case {
    std::string_view name;
    SearchPlan plan;
    std::string want;
  };
  auto p = [](std::vector<std::string> fields, auto&& edit) {
    auto plan = plan_for(std::move(fields));
    edit(plan);
    return plan;
  };
  // Every bad segment gets this one message, whatever is wrong with it.
  const std::string segments = "search_files: path must contain ordinary directory segments";
  const Case cases[] = {
      {"words and vector", p({"id"}, [](auto& x) { x.has_search_body = x.has_query_vector = true; }),
       "search_files: search_body and semantic query are separate search modes"},
      {"fulltext and vector",
       p({"id"},
         [](auto& x) {
           // No search name is set either, so this also pins that the mode conflict is reported
           // before the missing name.
           x.has_query_vector = true;
           x.name_match = SearchNameMatch::kFulltext;
         }),
       "search_files: name_match fulltext uses repo_node_searchable_name_ft, which is not on repo_node_body; do not "
       "combine it with search_body or query"},
      {"exact without types",
       p({"id"},
         [](auto& x) {
           x.has_search_name = true;
           x.name_match = SearchNameMatch::kExact;
         }),
       "search_files: name_match exact requires file_types"},
      {"exact without name", p({"id"}, [](auto& x) { x.name_match = SearchNameMatch::kExact; }),
       "search_files: name_match exact requires search_name"},
      {"fulltext without name", p({"id"}, [](auto& x) { x.name_match = SearchNameMatch::kFulltext; }),
       "search_files: name_match fulltext requires search_name"},
      {"bad key",
       p({"id"},
         [](auto& x) {
           // Keys are written into the statement between backticks and can't be bound as
           // parameters, so the composer checks them again.
           x.properties = {{"a-b", 1}};
         }),
       "search_files: properties.a-b is not an identifier key"},
      {"array value",
       p({"id"},
         [](auto& x) {
           x.properties = {{"a", njson::array()}};
         }),
       "search_files: properties.a must be a scalar"},
      {"dot dot",
       p({"id"},
         [](auto& x) {
           // The first segment is fine and the second is not, so checking only the first would let
           // this through. A slash inside a segment is refused below because it would turn one
           // level into two.
           x.path_segments = std::vector<std::string>{"a", ".."};
         }),
       segments},
      {"blank segment", p({"id"}, [](auto& x) { x.path_segments = std::vector<std::string>{""}; }), segments},
      {"spaced segment", p({"id"}, [](auto& x) { x.path_segments = std::vector<std::string>{" a"}; }), segments},
      {"slashed segment", p({"id"}, [](auto& x) { x.path_segments = std::vector<std::string>{"a/b"}; }), segments},
      {"backslashed segment", p({"id"}, [](auto& x) { x.path_segments = std::vector<std::string>{"a\\b"}; }), segments},
      {"blank field", p({"id", " "}, [](auto&) {}), "search_files: fields cannot contain blank names"},
      {"unknown field", p({" bogus "}, [](auto&) {}), "search_files: unsupported field `bogus`"},
      {"score without vector", p({"score"}, [](auto&) {}),
       "search_files: score requires a semantic query; name substring and body full-text do not expose score"},
      {"no fields", p({}, [](auto&) {}), "search_files: fields is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compose_search_statement(c.plan);
    // If a plan is wrongly accepted, the statement it produced is printed.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.want);
  }
  // A list that is present but empty means no subtree, so no condition on dir is written and the
  // statement has no WHERE at all.
  auto empty_segments = plan_for({"id"});
  empty_segments.path_segments = std::vector<std::string>{};
  EXPECT_EQ(*compose_search_statement(empty_segments),
            "SELECT record::id(id) AS id, updated_at FROM repo_node ORDER BY updated_at DESC, id ASC LIMIT 50;");
}

}  // namespace
}  // namespace kavro::search
