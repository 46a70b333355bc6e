// The embedding of search texts on the front with the kernel schema, the
// module's AI configuration written as the AI integration operations write
// it and Gemini as a fake on 127.0.0.1: the order of the checks, the slot
// ceiling, the prefixes, the cache and the texts that pass through.

#include <cstdlib>

#include <gtest/gtest.h>

#include "ai/provider/request_slot.hpp"
#include "ai_provider_fake.hpp"
#include "ai_tools/search_text_embedding.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai_tools {
namespace {

using test::EmbeddingProviderFake;

class SearchTextEmbeddingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new test::FileWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ::setenv("KAVRO_AI_GEMINI_BASE", fake_.gemini_base().c_str(), 1);
    world_->sql("DELETE ai_feature_use; DELETE ai_connection; DELETE module_env;");
    service_ = tool_kit::ServiceState{test::test_env_config(world_->where()),
                                      test::connect_test_client(world_->where()), world_->where().db};
  }
  void TearDown() override { ::unsetenv("KAVRO_AI_GEMINI_BASE"); }

  // A Gemini connection with a credential, selected for File search.
  void configure(std::string_view id = "gem1") {
    test::save_ai_connection(world_->where(), id, "gemini", fake_.gemini_base(), "gem-key");
    test::select_embedding_feature(world_->where(), world_->where().ns, world_->incarnation(), id, "gemini",
                                   fake_.gemini_base(), "text-embedding-004");
  }

  std::expected<SearchTextEmbedding, SearchError> embed(const request::RequestSession& module, std::string query,
                                                        std::vector<std::string> texts = {}) {
    return test::run(embed_search_text(service_, module, std::move(query), std::move(texts)));
  }
  std::expected<SearchTextEmbedding, SearchError> embed(std::string query, std::vector<std::string> texts = {}) {
    const auto module = world_->session_as("alice");
    return embed(module, std::move(query), std::move(texts));
  }

  static test::FileWorld* world_;
  EmbeddingProviderFake fake_;
  tool_kit::ServiceState service_;
};
test::FileWorld* SearchTextEmbeddingTest::world_ = nullptr;

SearchError failed(std::string_view text) { return SearchError{SearchErrc::kFailed, std::string(text)}; }
SearchError not_set_up(std::string_view text) { return SearchError{SearchErrc::kNotSetUp, std::string(text)}; }

}  // namespace

// Found by argument lookup, so it lives beside SearchError.
void PrintTo(const SearchError& error, std::ostream* out) {
  *out << (error.code == SearchErrc::kNotSetUp ? "not set up: " : "failed: ") << error.text;
}

namespace {

// Only an empty "not found" or "unavailable" means search is not set up; a
// message of those kinds, or one whose words name the setup, is a failure
// to report.
TEST(SearchErrorOf, OnlyAnEmptyNotFoundOrUnavailableIsNotSetUp) {
  using ai::provider::AiErrorKind;
  using ai::provider::new_ai_error;
  const struct {
    ai::provider::AiError error;
    SearchError expected;
  } cases[] = {
      {new_ai_error(AiErrorKind::NotFound, ""), not_set_up(kSearchNotConfigured)},
      {new_ai_error(AiErrorKind::Unavailable, ""), not_set_up(kSearchTablesMissing)},
      {new_ai_error(AiErrorKind::NotFound, "This connection has no credential."),
       failed("This connection has no credential.")},
      {new_ai_error(AiErrorKind::Provider, "Gemini rejected the request: File search is not configured upstream"),
       failed("Gemini rejected the request: File search is not configured upstream")},
      {new_ai_error(AiErrorKind::Busy, ""), failed("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.text);
    EXPECT_EQ(search_error_of(c.error), c.expected);
  }
}

TEST_F(SearchTextEmbeddingTest, ChecksInOrderAndTakesASlotOnlyForTheProvider) {
  // 32 AI requests in flight throughout: every check before the slot still
  // answers its own text.
  std::vector<ai::provider::AiRequestSlot> held;
  for (int i = 0; i < 32; ++i) {
    auto slot = ai::provider::acquire_ai_request_slot(1000, "test");
    held.push_back(std::move(*slot));
  }
  const auto in_flight = ai::provider::ai_requests_in_flight();

  // A module database whose schema has no AI tables.
  const auto bare = test::fresh_database();
  test::define_strict_database(bare);
  request::RequestSession bare_module;
  bare_module.ns = bare.ns;
  bare_module.database = bare.db;
  bare_module.incarnation = world_->incarnation();
  EXPECT_EQ(embed(bare_module, "q").error(), not_set_up(kSearchTablesMissing));

  EXPECT_EQ(embed("q").error(), not_set_up(kSearchNotConfigured));
  configure();
  world_->sql("DELETE module_env;");
  EXPECT_EQ(embed("q").error(), failed("This connection has no credential."));
  configure();
  // The connection's endpoint changed after the selection: the stored
  // space no longer matches, and stays as it was.
  test::save_ai_connection(world_->where(), "gem1", "gemini", fake_.gemini_base() + "/v2", "gem-key");
  EXPECT_EQ(embed("q").error(), failed(kSearchSpaceMismatch));
  EXPECT_EQ(world_->sql("RETURN ai_feature_use:knowledge_embedding.space.endpoint;").back(), fake_.gemini_base());
  test::save_ai_connection(world_->where(), "gem1", "gemini", fake_.gemini_base(), "gem-key");
  EXPECT_EQ(embed("q").error(), failed(kSearchBusy));
  EXPECT_EQ(ai::provider::ai_requests_in_flight(), in_flight);
  EXPECT_EQ(fake_.count(), 0u);

  held.clear();
  auto done = embed("q");
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(ai::provider::ai_requests_in_flight(), in_flight - 32);
  EXPECT_EQ(fake_.count(), 1u);
}

TEST_F(SearchTextEmbeddingTest, TheQueryAndTheTextsInOneDispatch) {
  configure();
  auto found = embed("cheap flights", {"travel notes", "cooking"});
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(found->space, ai::provider::embedding_space_for("gemini", fake_.gemini_base(), "text-embedding-004"));
  EXPECT_EQ(found->query, test::word_vector("cheap flights"));
  ASSERT_EQ(found->texts.size(), 2u);
  EXPECT_EQ(found->texts[0], test::word_vector("travel notes"));
  EXPECT_EQ(found->texts[1], test::word_vector("cooking"));
  ASSERT_EQ(fake_.count(), 1u);
  const auto first = fake_.requests().back();
  EXPECT_EQ(first.target, "/v1beta/models/text-embedding-004:batchEmbedContents");
  EXPECT_EQ(first.header("x-goog-api-key"), "gem-key");
  EXPECT_EQ(EmbeddingProviderFake::texts_of(first),
            (std::vector<std::string>{"task: search query | query: cheap flights",
                                      "task: search result | content: travel notes",
                                      "task: search result | content: cooking"}));

  // Cached texts are served without a request; only the new one is sent,
  // alone, to the one-text address. No further texts: one vector asked for.
  auto again = embed("cheap flights", {"cooking", "recipes"});
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->texts[0], test::word_vector("cooking"));
  ASSERT_EQ(fake_.count(), 2u);
  EXPECT_EQ(fake_.requests().back().target, "/v1beta/models/text-embedding-004:embedContent");
  EXPECT_EQ(EmbeddingProviderFake::texts_of(fake_.requests().back()),
            (std::vector<std::string>{"task: search result | content: recipes"}));
  auto empty = embed("");
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_TRUE(empty->texts.empty());
  EXPECT_EQ(EmbeddingProviderFake::texts_of(fake_.requests().back()),
            (std::vector<std::string>{"task: search query | query: "}));
  EXPECT_EQ(fake_.count(), 3u);
}

TEST_F(SearchTextEmbeddingTest, FailuresOfTheSettingsAndTheProviderPassThrough) {
  configure();
  fake_.script([](const test::FakeHttpServer::Request&) {
    return std::optional(test::FakeHttpServer::Reply{429, R"({"error":{"message":"quota exceeded"}})"});
  });
  EXPECT_EQ(embed("quota").error(), failed("Gemini rejected the request: quota exceeded"));
  world_->sql("DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> any { THROW 'settings offline'; } PERMISSIONS FULL;");
  const auto unreadable = embed("settings");
  world_->sql(
      "DEFINE FUNCTION OVERWRITE fn::ai_settings_get() -> object { RETURN (SELECT * OMIT id FROM ONLY "
      "ai_settings:current) ?? {}; } PERMISSIONS WHERE $auth = NONE OR fn::session_live();");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, SearchErrc::kFailed);
  EXPECT_TRUE(unreadable.error().text.starts_with("could not read Settings → AI: database: "))
      << unreadable.error().text;
  EXPECT_NE(unreadable.error().text.find("settings offline"), std::string::npos) << unreadable.error().text;
  EXPECT_EQ(fake_.count(), 1u);
  // A binding another module owns.
  test::select_embedding_feature(world_->where(), "elsewhere", std::nullopt, "gem1", "gemini", fake_.gemini_base(),
                                 "text-embedding-004");
  EXPECT_EQ(embed("q").error(),
            failed("This module can only use its own AI providers. Cross-module sharing is not available."));
}

}  // namespace
}  // namespace kavro::ai_tools
