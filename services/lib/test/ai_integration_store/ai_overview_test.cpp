// The AI status as administrators see it: connection rows listed, feature
// bindings described, and the whole overview read from the kernel schema's
// AI tables and settings on the front.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_integration_store/ai_overview.hpp"
#include "ai_provider_fake.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "json/reader.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai {
namespace {

// Follows the AI status from stored rows to the JSON administrators get. The ConnectionListing
// tests check the key, row and label helpers on literals, with this reader dereferencing its
// result unchecked, so it suits valid JSON only. The AiOverviewLoad tests load the whole overview
// from a database world shared by the suite, changing rows or the settings function and then
// loading again.
json::Value parsed(std::string_view text) { return *json::read(text); }

TEST(ConnectionListing, RecordKeysAndRows) {
  EXPECT_EQ(record_key("ai_connection:abc"), "abc");
  EXPECT_EQ(record_key("  abc \t"), "abc");
  // Only the part up to the first colon is taken as the table name, so a key that contains a colon
  // itself survives.
  EXPECT_EQ(record_key("ai_feature_use:ai_connection:x"), "ai_connection:x");
  EXPECT_EQ(record_key("module:"), "");
  // The literal is split because a hex escape takes in every hex digit that follows it: unsplit,
  // the "0123abc" would be read as part of \xA8. The angle brackets around the key are removed.
  EXPECT_EQ(record_key("ai_connection:\xE2\x9F\xA8"
                       "0123abc\xE2\x9F\xA9"),
            "0123abc");
  // With a blank in front the text is trimmed but the table name stays, unlike the first case.
  EXPECT_EQ(record_key(" ai_connection:x"), "ai_connection:x");
  EXPECT_EQ(strip_table_prefix("ai_connection: k1 ", "ai_connection"), "k1");
  // Only the named table is stripped; a key of another table comes back unchanged.
  EXPECT_EQ(strip_table_prefix("ai_feature_use:k1", "ai_connection"), "ai_feature_use:k1");
  EXPECT_EQ(dots_to_underscores("knowledge.embedding"), "knowledge_embedding");
  EXPECT_FALSE(has_line_feed("a\rb"));
  EXPECT_TRUE(has_line_feed("a\nb"));

  struct Case {
    std::string_view name;
    std::string_view row;
    std::optional<ListedConnection> want;
  };
  // A bad model entry costs only itself: the one without an operation and the bare 7 are dropped
  // and the other two stay. A missing endpoint becomes empty and a missing enabled becomes true,
  // but without an id, a label or a textual adapter the whole row is dropped. The owner "mod"
  // comes from the argument, not from the row.
  const std::vector<Case> cases = {
      {"whole row",
       R"({"id":"ai_connection:c1","label":"L","adapter":"gemini","endpoint":"https://e","enabled":false,)"
       R"("models":[{"id":"m","operation":"embed"},{"id":"x"},7,{"id":"g","operation":"generate"}]})",
       ListedConnection{"c1", "L", "gemini", "https://e", {{"m", "embed"}, {"g", "generate"}}, "mod", false}},
      {"id as an object, endpoint and enabled missing",
       R"({"id":{"tb":"ai_connection","id":"c2"},"label":"L","adapter":"ollama"})",
       ListedConnection{"c2", "L", "ollama", "", {}, "mod", true}},
      {"no label", R"({"id":"c3","adapter":"gemini"})", std::nullopt},
      {"numeric adapter", R"({"id":"c3","label":"L","adapter":5})", std::nullopt},
      {"no id", R"({"label":"L","adapter":"gemini"})", std::nullopt},
      {"not an object", R"(["c1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed_connection_from_row(parsed(c.row), "mod"), c.want);
  }
}

TEST(ConnectionListing, ResolvedLines) {
  const std::vector<ListedConnection> listed = {{"c1", "My Gemini", "gemini", "", {}, "m1", true}};
  FeatureUse use;
  use.feature_key = "knowledge.embedding";
  use.connection_owner = "m1";
  use.connection_id = "c1";
  use.model = "gemini-embedding-2";
  // The connection's label is shown only when a listed connection matches the binding; without a
  // match the line falls back to "owner / id", as with the empty list next.
  EXPECT_EQ(with_resolved_line(use, listed).resolved,
            "File search \xE2\x86\x92 My Gemini \xE2\x86\x92 gemini-embedding-2");
  EXPECT_EQ(with_resolved_line(use, {}).resolved, "File search \xE2\x86\x92 m1 / c1 \xE2\x86\x92 gemini-embedding-2");
  // The id c1 is still listed, but under m1. Owner and id both have to match, so the label must
  // not be borrowed from another module's connection.
  use.connection_owner = "m2";
  EXPECT_EQ(with_resolved_line(use, listed).resolved,
            "File search \xE2\x86\x92 m2 / c1 \xE2\x86\x92 gemini-embedding-2");
  // Without a model the binding counts as not configured, whatever connection it names.
  use.model.reset();
  EXPECT_EQ(with_resolved_line(use, listed).resolved, "Not configured");
  EXPECT_EQ(feature_label("channels.participation"), "File search");
  EXPECT_EQ(feature_label("files.transcribe"), "Audio transcripts");
  const auto unset = unconfigured_feature_use("agents.reply");
  EXPECT_EQ(unset.resolved, "Not configured");
  // One expression for the four optionals: it is true as soon as one of them is set.
  EXPECT_FALSE(unset.connection_id || unset.connection_owner || unset.model || unset.space);
}

class AiOverviewLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new test::FileWorld();
    system_ = new db::DbClient(test::connect_test_client(world_->where()));
  }
  static void TearDownTestSuite() {
    delete system_;
    delete world_;
  }
  // Clears rows only. The settings function is part of the schema and keeps whatever body a test
  // gave it.
  void SetUp() override {
    world_->sql("DELETE ai_feature_use; DELETE ai_connection; DELETE module_env; DELETE ai_settings;");
  }
  // Reads the database again at each call, so a test can change rows and load once more to see the
  // effect.
  static std::expected<AiSettingsOverview, AiError> load() {
    return test::run(load_ai_overview(*system_, ModuleRef{world_->where().ns, world_->incarnation()}));
  }
  // Replaces the function for the whole shared world, so the caller has to restore it. The return
  // type any lets a body answer with an array, a number or a text, or throw.
  static void settings_function(std::string_view body) {
    world_->sql("DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> any { " + std::string(body) +
                " } PERMISSIONS FULL;");
  }
  static test::FileWorld* world_;
  static db::DbClient* system_;
};
test::FileWorld* AiOverviewLoad::world_ = nullptr;
db::DbClient* AiOverviewLoad::system_ = nullptr;

TEST_F(AiOverviewLoad, AnEmptyModuleAndItsJson) {
  const auto overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  // The fixed overview serves as the expected value for an empty module; the available flag is the
  // one field adjusted before the comparison.
  auto fixed = fixed_ai_overview();
  fixed.available = true;
  EXPECT_EQ(ai_overview_json(*overview), ai_overview_json(fixed));
  // Comparing two outputs of the same writer would not notice a change of key order or of how
  // unset fields are written, so the start of the text is spelled out too. 8388608 is 8 * 1024 *
  // 1024.
  EXPECT_TRUE(ai_overview_json(*overview).starts_with(
      R"({"conversion":{"max_input_bytes":8388608,"timeout_seconds":60,"excluded_path_prefixes":[],)"
      R"("ocr_preset":"tesseract-tessdata_fast-eng","automatic":false},"available":true,"connections":[],)"
      R"("features":[{"feature_key":"knowledge.embedding","connection_id":null,"connection_owner":null,)"
      R"("model":null,"resolved":"Not configured"},)"));
}

TEST_F(AiOverviewLoad, ConnectionsBindingsAndTheRetiredParticipation) {
  const auto ns = world_->where().ns;
  test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", "k");
  // Bound without an owner incarnation; the overview still describes the binding.
  test::select_embedding_feature(world_->where(), ns, std::nullopt, "gem1", "gemini", "https://example.org/v1beta",
                                 "text-embedding-004");
  auto overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  ASSERT_EQ(overview->connections.size(), 1u);
  EXPECT_EQ(overview->connections[0].owner_module, ns);
  // One feature is bound, yet six are listed: features without a binding appear as "Not
  // configured".
  ASSERT_EQ(overview->features.size(), 6u);
  EXPECT_EQ(overview->features[0].resolved, "File search \xE2\x86\x92 gem1 \xE2\x86\x92 text-embedding-004");

  world_->sql(
      "CREATE ai_feature_use:channels_participation SET feature_key = 'channels.participation', "
      "operation = 'generate', connection_id = 'gem1', model = 'm';");
  overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  // The retired feature is listed only once a row for it is stored, and then comes last. Its line
  // is a fixed text, even though the row names a connection and a model.
  ASSERT_EQ(overview->features.size(), 7u);
  EXPECT_EQ(overview->features[6].resolved, kParticipationRetired);
}

TEST_F(AiOverviewLoad, StoredSettingsAsRead) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view want_error;  // empty: loads
    // These defaults are what an overview shows without usable settings, so a case states only
    // what it expects to differ.
    std::uint64_t bytes = 8388608;
    std::size_t prefixes = 0;
  };
  // Values of the wrong kind and values out of range part ways. A count of -1 or 2.5 is ignored
  // and leaves the default, while 9000000 is a whole number beyond the limit and fails the load.
  // Null prefixes are an error, not an empty list. An array is looked into, so [{...1024}] gives
  // 1024 and [5] gives the defaults, but a bare text makes the settings unavailable.
  const std::vector<Case> cases = {
      {"one-element array", "RETURN [{ conversion_max_input_bytes: 1024 }];", "", 1024},
      {"array of a non-object", "RETURN [5];", "", 8388608},
      {"negative count", "RETURN { conversion_max_input_bytes: -1 };", "", 8388608},
      {"fractional count", "RETURN { conversion_max_input_bytes: 2.5 };", "", 8388608},
      {"count out of range", "RETURN { conversion_max_input_bytes: 9000000 };", kInvalidConversionSettings},
      {"time out of range", "RETURN { conversion_timeout_seconds: 90 };", kInvalidConversionSettings},
      {"prefixes null", "RETURN { conversion_excluded_path_prefixes: null };", kInvalidConversionSettings},
      {"prefixes of numbers", "RETURN { conversion_excluded_path_prefixes: [1] };", kInvalidConversionSettings},
      {"bad prefix", "RETURN { conversion_excluded_path_prefixes: ['../x'] };", kInvalidConversionPath},
      {"two prefixes", "RETURN { conversion_excluded_path_prefixes: ['a', 'b/'] };", "", 8388608, 2},
      {"other preset", "RETURN { conversion_ocr_preset: 'other' };", ""},
      {"a text", "RETURN 'settings';", kConversionSettingsUnavailable},
      {"failing function", "THROW 'offline';", kConversionSettingsUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is redefined in each round, so no case sees the settings of the one before.
    settings_function(c.body);
    const auto overview = load();
    if (c.want_error.empty()) {
      ASSERT_TRUE(overview.has_value()) << overview.error().message;
      EXPECT_EQ(overview->conversion.max_input_bytes, c.bytes);
      EXPECT_EQ(overview->conversion.excluded_path_prefixes.size(), c.prefixes);
      // Checked for every case that loads, which covers the "other preset" row: the stored name
      // does not replace the built-in one.
      EXPECT_EQ(overview->conversion.ocr_preset, "tesseract-tessdata_fast-eng");
    } else {
      ASSERT_FALSE(overview.has_value());
      EXPECT_EQ(overview.error().message, c.want_error);
    }
  }
  // Puts back a function that reads the stored record without its id, or an empty object when
  // there is none, so that later loads in this world see the table again.
  world_->sql(
      "DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> object { RETURN (SELECT * OMIT id FROM ONLY "
      "ai_settings:current) ?? {}; } PERMISSIONS WHERE $auth = NONE OR fn::session_live();");
}

}  // namespace
}  // namespace kavro::ai
