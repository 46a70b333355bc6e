// The enrichment dispatch against the front with the kernel schema and
// provider fakes on 127.0.0.1: which bindings give no result, the embedding
// space check, each adapter's request and reply, and the failures.

#include "enrichment/enrichment_dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_provider_fake.hpp"
#include "ai_store_world.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"

namespace kavro::enrichment {
namespace {

using njson = nlohmann::json;
using test::FakeHttpServer;

// Binds features to connections that point at fake HTTP servers, dispatches a text, and checks
// both the request the fake recorded and what came back. A dispatch ends in one of three ways: an
// error, an empty optional when nothing is bound or no text is left, or a result. The connection
// and the binding have to be stored before the dispatch, since it finds its provider through them.
// The EnrichmentText test at the end exercises the text and URL helpers alone, with no server or
// database.
class EnrichmentDispatch : public test::AiStoreWorld {
 protected:
  // Writes to one fixed record, so each call moves the summary feature to another connection and
  // model. The owner is this world and its current incarnation.
  static void bind_summary(std::string_view connection, std::string_view model) {
    world_->sql(
        "UPSERT ai_feature_use:knowledge_summary SET feature_key = 'knowledge.summary', operation = 'generate', "
        "connection_owner = " +
        test::sql_text(world_->where().ns) +
        ", connection_owner_incarnation = " + test::sql_text(world_->incarnation()) +
        ", connection_id = " + test::sql_text(connection) + ", model = " + test::sql_text(model) + ";");
  }
  // The reply has two layers: the outer one holds a value or an error, the inner one is an
  // optional. That is why "no result" is written as value() equal to nullopt and not as an error.
  static Dispatched<SpacedEmbedding> embed(std::string body) {
    return test::run(dispatch_embedding(*system_, me(), std::move(body)));
  }
  static Dispatched<std::string> summarise(std::string body) {
    return test::run(dispatch_summary(*system_, me(), std::move(body)));
  }

  // As a member it is set before each test body starts, ahead of the first request to a fake.
  test::ScopedEnv private_{"KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"};
};

TEST_F(EnrichmentDispatch, EmbeddingsComeFromTheBoundSpaceOnly) {
  test::EmbeddingProviderFake local;
  EXPECT_EQ(embed("text").value(), std::nullopt) << "nothing bound";
  test::save_ai_connection(world_->where(), "local", "ollama", local.local_base(), "k");
  test::select_embedding_feature(world_->where(), world_->where().ns, world_->incarnation(), "local", "ollama",
                                 local.local_base(), "nomic");
  auto vector = embed("  Lighthouse keepers  ");
  // The first assertion rules out an error and the next an empty result; the lines after them
  // dereference both layers.
  ASSERT_TRUE(vector) << vector.error().message;
  ASSERT_TRUE(*vector);
  EXPECT_EQ((*vector)->vector.size(), 768U);
  // The space is derived from adapter, endpoint and model together, so changing any one of the
  // stored values can put a binding out of step.
  EXPECT_EQ((*vector)->space, ai::provider::embedding_space_for("ollama", local.local_base(), "nomic"));
  ASSERT_EQ(local.count(), 1U);
  EXPECT_EQ(local.requests()[0].target, "/api/embed");
  // Compares parsed JSON, so key order does not matter. The outer blanks of the input are gone and
  // the search prefix is added.
  EXPECT_EQ(njson::parse(local.requests()[0].body),
            (njson{{"input", "task: search result | content: Lighthouse keepers"}, {"model", "nomic"}}));

  // A body with no text after cutting sends nothing.
  EXPECT_EQ(embed(" \n\t ").value(), std::nullopt);
  EXPECT_EQ(local.count(), 1U);

  // Changes the answer for later requests on the same server. The status 500 surfaces as a fixed
  // message, without the body of the reply.
  local.script([](const FakeHttpServer::Request&) -> std::optional<FakeHttpServer::Reply> {
    return FakeHttpServer::Reply{500, "{}"};
  });
  EXPECT_EQ(embed("other words").error().message, "The local model server rejected the embedding request.");

  // The model changed since File search was bound: another space.
  world_->sql("UPDATE ai_feature_use:knowledge_embedding SET model = 'other';");
  EXPECT_EQ(embed("text").error().message,
            "File search is bound to a different embedding space. Select the connection again after the model or "
            "endpoint changes.");
}

TEST_F(EnrichmentDispatch, SummariesByAdapter) {
  // One server plays three providers and tells them apart by request path; a path it does not know
  // gets 404.
  FakeHttpServer messages([](const FakeHttpServer::Request& r) -> FakeHttpServer::Reply {
    if (r.target == "/v1/messages") {
      const auto body = njson::parse(r.body);
      // The prompt comes first and the caller's text last, so the end of the content is enough to
      // pick out the "please fail" request.
      if (body["messages"][0]["content"].get<std::string>().ends_with("fail")) {
        return {400, R"({"error":{"message":"key sk-summary refused"}})"};
      }
      return {200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":" A harbour. "}]})"};
    }
    if (r.target.ends_with(":generateContent")) {
      // The reply does carry text, "cut", but its finish reason says it was truncated, so the
      // dispatch must give an error instead of a partial summary.
      return {200, R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"cut"}]}}]})"};
    }
    if (r.target == "/api/generate") return {200, R"({"done":true,"done_reason":"stop","response":"Local words"})"};
    return {404, "{}"};
  });
  test::ScopedEnv anthropic("KAVRO_AI_ANTHROPIC_BASE", messages.url());
  test::ScopedEnv gemini("KAVRO_AI_GEMINI_BASE", messages.url("/v1beta"));

  test::save_ai_connection(world_->where(), "claude", "anthropic", messages.url(), "sk-summary");
  bind_summary("claude", "claude-x");
  EXPECT_EQ(summarise("Harbour notes").value(), "A harbour.");
  const auto sent = njson::parse(messages.requests().back().body);
  EXPECT_EQ(sent["max_tokens"], 2000);
  EXPECT_EQ(sent["model"], "claude-x");
  EXPECT_EQ(sent["messages"][0]["content"], std::string(kSummaryPrompt) + "\n\nHarbour notes");
  EXPECT_EQ(messages.requests().back().header("x-api-key"), "sk-summary");
  // The fake's error quotes the connection's key; the message handed back has it replaced.
  EXPECT_EQ(summarise("please fail").error().message, "key [redacted] refused");
  // Blank after cutting: no request, no result.
  const auto before = messages.requests().size();
  EXPECT_EQ(summarise("   ").value(), std::nullopt);
  EXPECT_EQ(messages.requests().size(), before);

  // Both the extra slashes of the endpoint and the doubled "models/" of the model are folded,
  // giving one clean path: /v1beta/models/gemini-x:generateContent.
  test::save_ai_connection(world_->where(), "gem", "gemini", messages.url("/v1beta//"), "g-key");
  bind_summary("gem", "models/models/gemini-x");
  EXPECT_EQ(summarise("x").error().message, "The provider stopped before the summary was complete.");
  EXPECT_EQ(messages.requests().back().target, "/v1beta/models/gemini-x:generateContent");

  test::save_ai_connection(world_->where(), "local", "ollama", messages.url(), "k");
  bind_summary("local", "llama");
  EXPECT_EQ(summarise("x").value(), "Local words");
  EXPECT_EQ(njson::parse(messages.requests().back().body)["stream"], false);

  // The binding itself is found, so an adapter that cannot summarise is an error and not an empty
  // result.
  test::save_ai_connection(world_->where(), "deep", "deepgram", messages.url(), "k");
  bind_summary("deep", "nova");
  EXPECT_EQ(summarise("x").error().message, "That adapter cannot perform the selected operation.");
}

TEST(EnrichmentText, InputsAreCutTrimmedAndAddressed) {
  // The limit counts characters and is applied before trimming: 7 covers two blanks and the five
  // letters of the word, although its accented letter takes two bytes. In the next case the first
  // 3 characters are all blank, so nothing is left despite the text that follows.
  EXPECT_EQ(embedding_input_text("  h\xC3\xA9llo world", 7), "task: search result | content: h\xC3\xA9llo");
  EXPECT_EQ(embedding_input_text("     text", 3), std::nullopt);
  EXPECT_EQ(summary_prompt_text("abc", 2), std::string(kSummaryPrompt) + "\n\nab");
  // Pins the length of the prompt, so an edit that changes its length fails here.
  EXPECT_EQ(kSummaryPrompt.size(), 228U);
  struct Case {
    std::string_view endpoint, model, want;
  };
  // An endpoint that already ends in the action is used as it stands, and the model argument
  // "other" is ignored.
  const std::vector<Case> cases = {
      {"https://g.example/v1beta", "gemini-x", "https://g.example/v1beta/models/gemini-x:embedContent"},
      {"https://g.example/v1beta///", "models/models/gemini-x",
       "https://g.example/v1beta/models/gemini-x:embedContent"},
      {"https://g.example/v1beta/models/m:embedContent", "other", "https://g.example/v1beta/models/m:embedContent"},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_model_url(c.endpoint, c.model, ":embedContent"), c.want);
}

}  // namespace
}  // namespace kavro::enrichment
