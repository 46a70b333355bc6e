// The AI store's statements on the front with the kernel schema: feature
// bindings, connections and credentials as the AI integration operations
// write them, the presence test of the AI tables, the administrator check
// and the two settings sections that bound AI work.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/store/ai_overview.hpp"
#include "ai/store/ai_store.hpp"
#include "ai_provider_fake.hpp"
#include "ai_store_world.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "json_text.hpp"
#include "limit_settings/bot_settings.hpp"
#include "password_hash.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai::provider {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the named
// namespace and not in the unnamed one below. The cause is not printed: two errors that differ
// only there look alike in a failure message.
void PrintTo(const AiError& error, std::ostream* os) { *os << static_cast<int>(error.kind) << ": " << error.message; }

namespace {

// Expected both for a connection owned by another module and for a binding made by another
// incarnation of this one.
constexpr std::string_view kCrossModuleText =
    "This module can only use its own AI providers. Cross-module sharing is not available.";
constexpr std::string_view kAdminOnlyText = "Only this module's administrators can manage AI providers.";

// Adds short forms for writing the embedding binding, reading it back and resolving it to a
// connection. They work on the world and system client shared by the suite, so a test sees what it
// stored itself plus whatever the base SetUp does not clear.
class AiStore : public test::AiStoreWorld {
 protected:
  // An empty result covers both a binding that is not there and one that could not be read.
  static std::optional<ai::store::FeatureUse> feature(std::string_view key = ai::store::kFeatureKnowledgeEmbedding) {
    return test::run(ai::store::load_feature_use(*system_, key));
  }
  // The endpoint is written with a trailing slash, while the spaces the tests expect are built
  // without it; both spellings must give the same space.
  static void select(std::string_view owner, std::optional<std::string_view> incarnation, std::string_view connection,
                     std::string_view model = "text-embedding-004") {
    test::select_embedding_feature(world_->where(), owner, incarnation, connection, "gemini",
                                   "https://example.org/v1beta/", model);
  }
  // Goes the two steps a caller goes: the binding first, then the connection and credential it
  // names. The outer level holds a refusal, the inner optional is empty when the binding is not
  // set up, so tests have to check both.
  static std::expected<std::optional<ResolvedConnection>, AiError> resolve(bool want_space = true) {
    auto use = feature();
    if (!use) return std::unexpected(AiError{"no binding", AiErrorKind::NotFound});
    return test::run(ai::store::load_connection_credential(*system_, me(), *use, want_space));
  }
};

TEST_F(AiStore, FeatureBindingsAsStored) {
  EXPECT_FALSE(feature().has_value());
  select(world_->where().ns, world_->incarnation(), "gem1");
  auto use = feature();
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->feature_key, "knowledge.embedding");
  EXPECT_EQ(use->connection_id, "gem1");
  EXPECT_EQ(use->connection_owner, world_->where().ns);
  EXPECT_EQ(use->connection_owner_incarnation, world_->incarnation());
  EXPECT_EQ(use->model, "text-embedding-004");
  // Loading leaves the display line unset; with_resolved_line fills it in later from the listed
  // connections.
  EXPECT_FALSE(use->resolved.has_value());
  ASSERT_TRUE(use->space.has_value());
  EXPECT_EQ(*use->space, embedding_space_for("gemini", "https://example.org/v1beta", "text-embedding-004"));
  // The key asked for is what the binding carries; another key has none.
  EXPECT_FALSE(feature("knowledge.summary").has_value());

  // A stored space that does not decode loads as absent, the rest intact;
  // so does one missing a member.
  for (const char* space : {"NONE", "{ adapter: 'gemini', endpoint: 'e', model: 'm', dims: 768 }",
                            "{ adapter: 'gemini', endpoint: 'e', model: 'm', dims: -1, task: 't' }"}) {
    SCOPED_TRACE(space);
    // After NONE, the second value lacks `task` and the third has negative dimensions. Losing the
    // space must not lose the binding, so the connection id is checked again each time.
    world_->sql(std::string("UPDATE ai_feature_use:knowledge_embedding SET space = ") + space + ";");
    use = feature();
    ASSERT_TRUE(use.has_value());
    EXPECT_FALSE(use->space.has_value());
    EXPECT_EQ(use->connection_id, "gem1");
  }
  // An empty model loads as empty and resolves to nothing, as does a
  // binding without an owner.
  world_->sql("UPDATE ai_feature_use:knowledge_embedding SET model = '';");
  EXPECT_EQ(feature()->model, "");
  auto resolved = resolve();
  ASSERT_TRUE(resolved.has_value());
  // An unset model is a success without a connection, not an error. No connection row gem1 exists
  // in this test, so the answer also shows that the model is looked at before the connection is
  // read; a read would have ended in NotFound.
  EXPECT_FALSE(resolved->has_value());
  world_->sql("UPDATE ai_feature_use:knowledge_embedding SET model = 'm', connection_owner = NONE;");
  EXPECT_FALSE(feature()->connection_owner.has_value());
  EXPECT_FALSE(resolve()->has_value());

  // A binding that cannot be read is none: a client the database refuses.
  auto refused = db::make_client(system_->endpoint, system_->ns, system_->database, "acme", "", std::nullopt,
                                 system_->http, "not-a-token");
  // Making the client succeeds even with a token the database will not take; the refusal shows
  // only when a statement runs. Both calls below then answer as if nothing were there.
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_FALSE(test::run(ai::store::load_feature_use(*refused, ai::store::kFeatureKnowledgeEmbedding)).has_value());
  EXPECT_FALSE(test::run(ai::store::ai_connection_table_exists(*refused)));
}

TEST_F(AiStore, TheTablesArePresentOnlyWhereTheSchemaDefinesThem) {
  EXPECT_TRUE(test::run(ai::store::ai_connection_table_exists(*system_)));
  const auto bare = test::fresh_database();
  // A database of its own without the AI tables, so the shared world keeps its schema for the
  // other tests.
  test::define_strict_database(bare);
  auto client = test::connect_test_client(bare);
  EXPECT_FALSE(test::run(ai::store::ai_connection_table_exists(client)));
  // Settings → AI cannot be read there either.
  auto limits = test::run(ai::store::load_ai_runtime_limits(client));
  ASSERT_FALSE(limits.has_value());
  // Only the start is compared, since the rest is the database's own wording.
  EXPECT_TRUE(limits.error().starts_with("could not read Settings → AI: database: ")) << limits.error();
}

TEST_F(AiStore, ConnectionsAndTheirCredentials) {
  EXPECT_EQ(test::run(ai::store::load_ai_connection(*system_, "nope")).error(),
            new_ai_error(AiErrorKind::NotFound, AiCause::kConnectionMissing, "That connection is not in this module."));
  // The credential is stored with blanks and a line feed around it and must come back as
  // "gem-secret". The endpoint, by contrast, comes back as stored, with its slash.
  test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta/", "  gem-secret\n");
  auto connection = test::run(ai::store::load_ai_connection(*system_, "gem1"));
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->adapter, "gemini");
  EXPECT_EQ(connection->endpoint, "https://example.org/v1beta/");
  EXPECT_TRUE(connection->enabled);

  select(world_->where().ns, world_->incarnation(), "gem1");
  auto resolved = resolve();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  ASSERT_TRUE(resolved->has_value());
  const auto& r = **resolved;
  EXPECT_EQ(r.adapter, "gemini");
  EXPECT_EQ(r.endpoint, "https://example.org/v1beta/");
  EXPECT_EQ(r.model, "text-embedding-004");
  EXPECT_EQ(r.credential, "gem-secret");
  ASSERT_TRUE(r.credential_updated_at.has_value());
  EXPECT_FALSE(r.credential_updated_at->empty());
  EXPECT_EQ(r.space, embedding_space_for("gemini", "https://example.org/v1beta", "text-embedding-004"));
  // Without want_space the connection still resolves, but its space is left unset.
  EXPECT_FALSE((*resolve(false))->space.has_value());

  // A binding stored without an incarnation serves any incarnation of its owner.
  select(world_->where().ns, std::nullopt, "gem1");
  EXPECT_TRUE(resolve().has_value());

  // An id with blanks reads the row under that id and the credential under
  // the trimmed name.
  test::save_ai_connection(world_->where(), " gem2 ", "gemini", "https://example.org/v1beta", "padded-secret");
  select(world_->where().ns, world_->incarnation(), " gem2 ");
  resolved = resolve();
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ((*resolved)->credential, "padded-secret");
}

TEST_F(AiStore, BindingsThatCannotBeUsed) {
  const std::string ns = world_->where().ns;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    AiError want;
  };
  // The cases follow the order of the checks: owner and incarnation, then the connection row, then
  // its enabled flag, then the credential. Each case sets up everything that an earlier check
  // needs, so that the refusal comes from the check it names.
  const std::vector<Case> cases{
      // Refused before the connection is read: the connection does not exist.
      {"another module's connection", [] { select("other_module", std::nullopt, "missing"); },
       new_ai_error(AiErrorKind::Forbidden, kCrossModuleText)},
      {"no such connection", [&] { select(ns, world_->incarnation(), "missing"); },
       new_ai_error(AiErrorKind::NotFound, AiCause::kConnectionMissing, "That connection is not in this module.")},
      {"an older incarnation",
       [&] {
         test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", "k");
         // The connection and its credential are in place, so the incarnation alone causes the
         // refusal. The owner name matches, which shows that the name by itself is not enough.
         select(ns, "0190a1b2-0000-7000-8000-000000000000", "gem1");
       },
       new_ai_error(AiErrorKind::Forbidden, kCrossModuleText)},
      {"a disabled connection",
       [&] {
         // The last argument stores the connection as disabled. It has a credential, so the
         // refusal cannot come from a missing one.
         test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", "k", false);
         select(ns, world_->incarnation(), "gem1");
       },
       new_ai_error(AiErrorKind::Forbidden, "That AI connection is disabled.")},
      {"no credential entry",
       [&] {
         test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", std::nullopt);
         select(ns, world_->incarnation(), "gem1");
       },
       new_ai_error(AiErrorKind::NotFound, "This connection has no credential.")},
      {"a blank credential",
       [&] {
         // Trimming leaves nothing of this credential, so it gets the same error as no entry at
         // all.
         test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", " \t\n ");
         select(ns, world_->incarnation(), "gem1");
       },
       new_ai_error(AiErrorKind::NotFound, "This connection has no credential.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once for the test and not for each case. Without this call the gem1
    // row or credential of an earlier case could still be there and change the result of the next.
    SetUp();
    c.arrange();
    auto got = resolve();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST_F(AiStore, OnlyAnEnabledAdministratorWithoutAPendingResetManagesProviders) {
  world_->sql("CREATE user:chief SET email = 'chief@example.org', is_admin = true, password_hash = " +
              test::quick_password_hash_sql("chief-pw") + ";");
  auto boss = world_->session_as("boss");
  auto alice = world_->session_as("alice");
  // All three sessions are opened before the reset is set, so the check meets a session that was
  // good when it was made.
  auto chief = world_->session_as("chief");
  EXPECT_TRUE(test::run(ai::store::ensure_ai_admin(boss)).has_value());
  EXPECT_EQ(test::run(ai::store::ensure_ai_admin(alice)).error(), new_ai_error(AiErrorKind::Forbidden, kAdminOnlyText));
  // A pending password reset: the schema refuses the session itself, so
  // the check cannot even run.
  EXPECT_TRUE(test::run(ai::store::ensure_ai_admin(chief)).has_value());
  world_->sql("UPDATE user:chief SET must_reset_password = true;");
  // Alice was checked and found not to be an administrator; here the check got no answer, hence
  // the other text. Both are Forbidden: failing to verify refuses and does not let the caller
  // through.
  EXPECT_EQ(test::run(ai::store::ensure_ai_admin(chief)).error(),
            new_ai_error(AiErrorKind::Forbidden, "Could not verify this module's administrator."));
  // A session that can no longer run statements cannot be verified.
  request::RequestSession gone = std::move(boss);
  EXPECT_EQ(test::run(ai::store::ensure_ai_admin(boss)).error(),
            new_ai_error(AiErrorKind::Forbidden, "Could not verify this module's administrator."));
}

TEST_F(AiStore, TheSettingsThatBoundAiWork) {
  auto limits = test::run(ai::store::load_ai_runtime_limits(*system_));
  ASSERT_TRUE(limits.has_value()) << limits.error();
  // The base SetUp does not clear ai_settings, so the defaults hold only while no earlier test of
  // the suite has written that row. The save below stays in the database after this test.
  EXPECT_EQ(*limits, limit_settings::AiRuntimeLimits{});
  world_->sql("RETURN fn::ai_settings_set({ provider_http_timeout_secs: 45, enrich_concurrency: 99 });");
  limits = test::run(ai::store::load_ai_runtime_limits(*system_));
  ASSERT_TRUE(limits.has_value()) << limits.error();
  EXPECT_EQ(limits->provider_http_timeout_secs, 45u);
  // 99 was asked for and 32 comes back: a value above the range is brought down to its limit,
  // while 45 is within range and stays.
  EXPECT_EQ(limits->enrich_concurrency, 32u);

  // The schema stores whole counts only; the getter stands in for a module
  // whose function answers other numbers.
  struct Case {
    std::string settings;
    std::uint64_t prompt, context;
  };
  // Whole numbers are pulled into the range 1000 to 500000, so 10 and -4 become 1000 and 9000000
  // becomes 500000. A fraction, a text or a missing member is no count and gives the default,
  // which is also 500000; 7000 is in range and passes unchanged.
  const std::vector<Case> cases{
      {"{ system_prompt_chars: 10, repo_context_chars: 2.5 }", 1000, 500000},
      {"{ system_prompt_chars: -4 }", 1000, 500000},
      {"{ system_prompt_chars: 9000000, repo_context_chars: 7000 }", 500000, 7000},
      {"[{ repo_context_chars: '7000' }]", 500000, 500000},
  };
  auto boss = world_->session_as("boss");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // OVERWRITE replaces the getter in the shared database, where it stays until the next
    // definition. FULL permissions let the administrator's session call it.
    world_->sql("DEFINE FUNCTION OVERWRITE fn::bot_settings_get() -> any { RETURN " + c.settings +
                "; } PERMISSIONS FULL;");
    auto bots = test::run(limit_settings::load_bot_settings(boss));
    ASSERT_TRUE(bots.has_value()) << bots.error();
    EXPECT_EQ(bots->system_prompt_chars, c.prompt);
    EXPECT_EQ(bots->repo_context_chars, c.context);
  }
  // A list of two is an answer that holds no settings, so the error has the fixed text without a
  // colon. With the function removed below, the statement itself fails and the database's message
  // follows the colon.
  world_->sql("DEFINE FUNCTION OVERWRITE fn::bot_settings_get() -> any { RETURN [1, 2]; } PERMISSIONS FULL;");
  EXPECT_EQ(test::run(limit_settings::load_bot_settings(boss)).error(), "could not read Settings → Bots");
  world_->sql("REMOVE FUNCTION fn::bot_settings_get;");
  EXPECT_TRUE(
      test::run(limit_settings::load_bot_settings(boss)).error().starts_with("could not read Settings → Bots: "));
}

// The settings row saved again and again in an administrator's own
// session, the policy generation following only policy changes and closed
// to the writer.
TEST_F(AiStore, AnAdministratorSavesTheSettingsRowAgainAndAgain) {
  // The base SetUp leaves this table alone, and the first case needs the row to be absent.
  world_->sql("DELETE ai_settings;");
  struct Case {
    std::string name, settings;
    std::int64_t generation;
  };
  // The cases build on one row and must run in this order. Time and size limits leave the
  // generation at 0, turning the switch on makes it 1, sending the same switch again changes
  // nothing, and the new prefix makes it 2. The 99 in the last case is dropped without failing the
  // save.
  const std::vector<Case> cases{
      {"the first save creates the row", R"({"conversion_timeout_seconds":30})", 0},
      {"a second save of another member", R"({"conversion_max_input_bytes":4096})", 0},
      {"the automatic switch turned on", R"({"conversion_automatic":true})", 1},
      {"the same switch again", R"({"conversion_automatic":true,"conversion_timeout_seconds":31})", 1},
      {"a new exclusion", R"({"conversion_excluded_path_prefixes":["docs/"]})", 2},
      {"a generation the writer names is ignored", R"({"conversion_policy_generation":99})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boss = world_->session_as("boss");
    request::Bindings bindings;
    bindings.emplace_back("settings", test::json_value(c.settings));
    auto saved = test::run(request::request_query(boss, "RETURN fn::ai_settings_set($settings);", bindings));
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // Read outside the administrator's session. The answer is a list of results, so generation 1
    // dumps as "[1]".
    const auto generation = world_->sql("RETURN ai_settings:current.conversion_policy_generation;");
    EXPECT_EQ(generation.dump(), fmt::format("[{}]", c.generation));
  }
  // Written directly, the generation does not move either.
  auto boss = world_->session_as("boss");
  // Both members are set in one statement to show that the guard covers the generation alone: the
  // statement succeeds, the timeout becomes 40 and the generation stays 2.
  auto direct = test::run(request::request_query(
      boss, "UPDATE ai_settings:current SET conversion_policy_generation = 77, conversion_timeout_seconds = 40;"));
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(world_->sql("RETURN ai_settings:current.conversion_policy_generation;").dump(), "[2]");
  EXPECT_EQ(world_->sql("RETURN ai_settings:current.conversion_timeout_seconds;").dump(), "[40]");
}

// The whole overview as read from the AI tables and settings.
class AiOverviewLoad : public AiStore {
 protected:
  // Replaces the base SetUp without calling it, so its three deletes are repeated here.
  // ai_settings is added because the overview also reports the conversion settings, and a row left
  // by another test would change them.
  void SetUp() override {
    world_->sql("DELETE ai_feature_use; DELETE ai_connection; DELETE module_env; DELETE ai_settings;");
  }
  static std::expected<ai::store::AiSettingsOverview, AiError> load() {
    return test::run(ai::store::load_ai_overview(*system_, me()));
  }
  // The replaced getter outlives the test that sets it, as the database is shared by the suite; a
  // test that uses this has to define a working getter again at its end.
  static void settings_function(std::string_view body) {
    world_->sql("DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> any { " + std::string(body) +
                " } PERMISSIONS FULL;");
  }
};

TEST_F(AiOverviewLoad, AnEmptyModuleAndItsJson) {
  const auto overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  auto fixed = ai::store::fixed_ai_overview();
  fixed.available = true;
  // An empty module differs from the fixed overview only in `available`. Comparing the JSON covers
  // all that is written out, and the literal below pins the order and names of the leading
  // members.
  EXPECT_EQ(ai::store::ai_overview_json(*overview), ai::store::ai_overview_json(fixed));
  EXPECT_TRUE(ai::store::ai_overview_json(*overview).starts_with(
      R"({"conversion":{"max_input_bytes":8388608,"timeout_seconds":60,"excluded_path_prefixes":[],)"
      R"("ocr_preset":"tesseract-tessdata_fast-eng","automatic":false},"available":true,"connections":[],)"
      R"("features":[{"feature_key":"knowledge.embedding","connection_id":null,"connection_owner":null,)"
      R"("model":null,"resolved":"Not configured","accepted_models":null},)"));
}

TEST_F(AiOverviewLoad, ConnectionsBindingsAndTheRetiredParticipation) {
  const auto ns = world_->where().ns;
  test::save_ai_connection(world_->where(), "gem1", "gemini", "https://example.org/v1beta", "k");
  test::select_embedding_feature(world_->where(), ns, std::nullopt, "gem1", "gemini", "https://example.org/v1beta",
                                 "text-embedding-004");
  auto overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  ASSERT_EQ(overview->connections.size(), 1u);
  EXPECT_EQ(overview->connections[0].owner_module, ns);
  // One binding is stored, yet six features are listed: those without a binding appear too, as not
  // configured.
  ASSERT_EQ(overview->features.size(), 6u);
  EXPECT_EQ(overview->features[0].resolved, "File search \xE2\x86\x92 gem1 \xE2\x86\x92 text-embedding-004");

  world_->sql(
      "CREATE ai_feature_use:channels_participation SET feature_key = 'channels.participation', "
      "operation = 'generate', connection_id = 'gem1', model = 'm';");
  overview = load();
  ASSERT_TRUE(overview.has_value()) << overview.error().message;
  // The participation row is listed only once it is stored, after the six others, and its line is
  // the retirement notice although it names a connection and a model.
  ASSERT_EQ(overview->features.size(), 7u);
  EXPECT_EQ(overview->features[6].resolved, ai::store::kParticipationRetired);
}

TEST_F(AiOverviewLoad, StoredSettingsAsRead) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view want_error;  // empty: loads
    std::uint64_t bytes = 8388608;
    std::size_t prefixes = 0;
  };
  // A negative or fractional number is no count and leaves the default, but a whole count out of
  // range is refused: 9000000 is above the 8388608 allowed. This differs from the bot settings,
  // which are pulled into range. Null prefixes are refused too and not read as an empty list, and
  // a list holding no object counts as no settings, while a bare text counts as unavailable.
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
      {"a text", "RETURN 'settings';", ai::store::kConversionSettingsUnavailable},
      {"failing function", "THROW 'offline';", ai::store::kConversionSettingsUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_function(c.body);
    const auto overview = load();
    if (c.want_error.empty()) {
      ASSERT_TRUE(overview.has_value()) << overview.error().message;
      EXPECT_EQ(overview->conversion.max_input_bytes, c.bytes);
      EXPECT_EQ(overview->conversion.excluded_path_prefixes.size(), c.prefixes);
      // The preset is fixed: the stored 'other' loads without an error but is not taken over.
      EXPECT_EQ(overview->conversion.ocr_preset, "tesseract-tessdata_fast-eng");
    } else {
      ASSERT_FALSE(overview.has_value());
      EXPECT_EQ(overview.error().message, c.want_error);
    }
  }
  world_->sql(
      "DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> object { RETURN (SELECT * OMIT id FROM ONLY "
      "ai_settings:current) ?? {}; } PERMISSIONS WHERE $auth = NONE OR fn::session_live();");
}

}  // namespace
}  // namespace kavro::ai::provider
