// The watcher's enrichment against the database front with the kernel
// schema: File search bound to a local model server fake and summaries to a
// messages API fake, both on 127.0.0.1; new notes get their vector and their
// summary, a provider failure is logged and the next note still enriched,
// and notes whose names differ only in case each get their own.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_provider_fake.hpp"
#include "service_process.hpp"
#include "watcher_world.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;
using njson = nlohmann::json;

// A messages API on 127.0.0.1: the summary is the note's first word after
// the prompt, so each note's summary says which text it was made from.
class MessagesFake {
 public:
  MessagesFake() : server_([this](const FakeHttpServer::Request& r) { return answer(r); }) {}
  [[nodiscard]] std::string base() const { return server_.url(); }
  [[nodiscard]] std::vector<FakeHttpServer::Request> requests() const { return server_.requests(); }

 private:
  FakeHttpServer::Reply answer(const FakeHttpServer::Request& r) {
    if (r.target != "/v1/messages" || r.header("x-api-key") != "sk-kvleak-messages-qwzmtrpx") {
      return {401, R"({"error":{"message":"bad key sk-kvleak-messages-qwzmtrpx"}})"};
    }
    const auto body = njson::parse(r.body, nullptr, false);
    const std::string prompt = body["messages"][0]["content"];
    const std::string note = prompt.substr(prompt.find("\n\n") + 2);
    if (note.find("refuse-summary") != std::string::npos) return {500, R"({"error":{"message":"overloaded"}})"};
    const std::string summary = "About " + note.substr(0, note.find_first_of(" \n"));
    return {200, njson{{"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", summary}}}}}.dump()};
  }
  FakeHttpServer server_;
};

class WatcherEnrichment : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = make_watcher_world("enrich" + std::to_string(++worlds_));
    save_ai_connection(world_->module, "local", "ollama", embeddings_.local_base(), "local-key");
    select_embedding_feature(world_->module, "alpha", world_->incarnation, "local", "ollama", embeddings_.local_base(),
                             "nomic-embed-text");
    save_ai_connection(world_->module, "claude", "anthropic", messages_.base(), "sk-kvleak-messages-qwzmtrpx");
    expect_ok(root_sql(world_->module,
                       "UPSERT ai_feature_use:knowledge_summary SET feature_key = 'knowledge.summary', operation = "
                       "'generate', connection_owner = 'alpha', connection_owner_incarnation = " +
                           sql_text(world_->incarnation) + ", connection_id = 'claude', model = 'claude-test';"));
    repo_ = world_->module_root->path() / "system" / "modules" / "alpha";
    stdfs::create_directories(repo_);
  }

  void start() {
    watcher_ = std::make_unique<ServiceProcess>(KAVRO_DEDIDIV_PROGRAM, std::vector<std::string>{},
                                                world_->environment({{"KAVRO_LOG", "kavro_dedidiv=debug,warn"},
                                                                     {"KAVRO_AI_ANTHROPIC_BASE", messages_.base()},
                                                                     {"KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"}}),
                                                world_->module_root->path().string());
    ASSERT_TRUE(watcher_->wait_for("reason=startup")) << watcher_->output();
  }

  void write(const std::string& path, const std::string& text) {
    stdfs::create_directories((repo_ / path).parent_path());
    std::ofstream(repo_ / path) << text;
  }

  // The body row of a path: [vector length, summary, body].
  njson enriched(const std::string& path) {
    return expect_ok(root_sql(world_->module,
                              "SELECT VALUE [array::len(embedding_body ?? []), properties.summary, body] "
                              "FROM repo_node_body WHERE fn::grant_path(dir, name, file_type) = " +
                                  sql_text(path) + ";"))
        .back();
  }

  // Waits for `done` to hold. The deadline only stops a hang: a loaded
  // machine can take a minute for what an idle one does in seconds.
  template <typename Done>
  static bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Waits until every path has a vector and a summary (the deadline, as
  // above, only stops a hang).
  bool all_enriched(const std::vector<std::string>& files) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = true;
      for (const auto& path : files) {
        const auto row = enriched(path);
        if (row.empty() || row[0][0] != 768 || !row[0][1].is_string()) done = false;
      }
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static inline int worlds_ = 0;
  std::unique_ptr<WatcherWorld> world_;
  EmbeddingProviderFake embeddings_;
  MessagesFake messages_;
  stdfs::path repo_;
  std::unique_ptr<ServiceProcess> watcher_;
};

TEST_F(WatcherEnrichment, NewNotesGetTheirVectorAndSummaryAndAFailureIsPassedBy) {
  // The local model server fails the first note; the messages API fails the second.
  embeddings_.script([](const FakeHttpServer::Request& r) -> std::optional<FakeHttpServer::Reply> {
    if (r.body.find("refuse-vector") != std::string::npos) return FakeHttpServer::Reply{500, "{}"};
    return std::nullopt;
  });
  start();
  write("notes/a.md", "Lighthouse keepers log the weather.\n");
  write("notes/b.md", "refuse-vector Harbour tides and moorings.\n");
  write("notes/c.md", "refuse-summary Ferry timetables for winter.\n");
  ASSERT_TRUE(all_enriched({"notes/a.md"})) << watcher_->output();
  EXPECT_EQ(enriched("notes/a.md")[0][1], "About Lighthouse");
  // The vector is stored with the space it was computed in.
  EXPECT_EQ(expect_ok(root_sql(world_->module,
                               "SELECT VALUE [embedding_space.adapter, embedding_space.model] FROM "
                               "repo_node_body WHERE fn::grant_path(dir, name, file_type) = 'notes/a.md';"))
                .back()[0],
            njson::array({"ollama", "nomic-embed-text"}));
  ASSERT_TRUE(watcher_->wait_for("repo embedding provider attempt failed; membership remains settled"))
      << watcher_->output();
  ASSERT_TRUE(watcher_->wait_for("repo summary provider attempt failed; membership remains settled"))
      << watcher_->output();
  EXPECT_NE(watcher_->output().find("The local model server rejected the embedding request."), std::string::npos);
  EXPECT_NE(watcher_->output().find("error=overloaded"), std::string::npos) << watcher_->output();
  EXPECT_NE(watcher_->output().find("MODULE_REPO_ENRICH_PROVIDER_STARTED"), std::string::npos);

  // The note that failed one kind still gets the other; the failure is
  // logged before that other kind's write lands, so wait for it.
  ASSERT_TRUE(eventually([&] { return enriched("notes/b.md")[0][1].is_string(); })) << watcher_->output();
  const auto b = enriched("notes/b.md")[0];
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], "About refuse-vector");
  EXPECT_EQ(enriched("notes/c.md")[0][0], 768);

  // The embedding input is the note behind its task prefix; the messages
  // request the fixed prompt, the note and the connection's model.
  bool saw_prefixed = false;
  for (const auto& r : embeddings_.requests()) {
    for (const auto& text : EmbeddingProviderFake::texts_of(r)) {
      if (text == "task: search result | content: Lighthouse keepers log the weather.") saw_prefixed = true;
    }
  }
  EXPECT_TRUE(saw_prefixed);
  const auto first = njson::parse(messages_.requests().front().body);
  EXPECT_EQ(first["model"], "claude-test");
  EXPECT_EQ(first["max_tokens"], 2000);
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with(
      "You are writing a discovery abstract for a search index."));
  EXPECT_EQ(messages_.requests().front().header("anthropic-version"), "2023-06-01");
  // The credential never reaches the log.
  EXPECT_EQ(watcher_->output().find("sk-kvleak-messages-qwzmtrpx"), std::string::npos);
}

TEST_F(WatcherEnrichment, NotesWhoseNamesDifferInCaseEachGetTheirOwn) {
  start();
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"Docs/Guide.md", "Capitalised guide about compasses.\n"},
      {"docs/guide.md", "Lowercase guide about sextants.\n"},
      {"Über/Ärger.md", "Umlaut trouble with anchors.\n"},
      {"ΣΟΦΊΑ.md", "Greek wisdom about stars.\n"},
  };
  for (const auto& [path, text] : notes) write(path, text);
  ASSERT_TRUE(all_enriched({"Docs/Guide.md", "docs/guide.md", "Über/Ärger.md", "ΣΟΦΊΑ.md"})) << watcher_->output();
  EXPECT_EQ(enriched("Docs/Guide.md")[0][2], "Capitalised guide about compasses.\n");
  EXPECT_EQ(enriched("Docs/Guide.md")[0][1], "About Capitalised");
  EXPECT_EQ(enriched("docs/guide.md")[0][1], "About Lowercase");
  EXPECT_EQ(enriched("Über/Ärger.md")[0][1], "About Umlaut");
  EXPECT_EQ(enriched("ΣΟΦΊΑ.md")[0][1], "About Greek");
}

}  // namespace
}  // namespace kavro::test
