// Settings → AI Providers against the built kavro_mcp: the web APIs' door
// (bearer gate, admission, refusal bodies), the JSON body reader, /api/ai's
// actions with raw HTTP requests, and the ai_integration tool reached by the
// official MCP SDK client through use_tool. No AI service is called.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

// Compared byte for byte, so the key order and the lack of spaces are part of the expectation. A
// member gets this same body for a save and for a plain status.
constexpr std::string_view kForbidden =
    R"({"ok":false,"error":"Only this module's administrators can manage AI providers.","code":"forbidden"})";
// Names under .invalid are reserved and never resolve, so a request that did go out would fail
// instead of reaching a service. The same value is expected back as the endpoint of a stored
// embedding space.
constexpr std::string_view kGeminiTestBase = "https://gemini.invalid/v1beta";

// The service over a root module of its own (kernel schema, registry form of
// the accounts) with an administrator, alice, and a member, bruno.
class AiSettingsService : public ::testing::Test {
 protected:
  // Runs before each test, so each one has its own database, folder and service process. Schema,
  // module row and accounts are in place before the service starts.
  void SetUp() override {
    // The counter outlives the fixture objects: the first test of the process works in aiapi1, the
    // second in aiapi2. That is what lets a test expect exactly one connection or exactly two
    // audit rows.
    static int tests = 0;
    where = test::TestDatabase{"root", "aiapi" + std::to_string(++tests)};
    test::define_strict_database(where);
    test::load_kernel(where, dir.path());
    // use_tool runs the tools the root declares: the template's declarations.
    test::copy_template_declarations(dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    test::add_account(where, "alice", "alice@example.org", "alice password");
    test::add_account(where, "bruno", "bruno@example.org", "bruno password");
    test::admit_root_account(where, "alice");
    test::admit_root_account(where, "bruno");
    // This flag is the only difference in how the two accounts are set up, so bruno's 403 comes
    // from not being an administrator and not from being unknown to the module.
    test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));

    port = test::free_port();
    // Built from the chosen port before the start, because the service is told its own public
    // origin and the Node peers sign in at this address plus /mcp.
    origin = "http://127.0.0.1:" + std::to_string(port);
    auto env = test::service_env(dir.path(), port, where);
    env["KAVRO_PUBLIC_ORIGIN"] = origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    // The operator's Gemini address: what a connection without an endpoint uses.
    env["KAVRO_AI_GEMINI_BASE"] = std::string(kGeminiTestBase);
    service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
    // The process starts in the background, and a request sent before this log line could find the
    // port closed. A fatal failure here makes GoogleTest skip the test body, so no test runs
    // against a dead service.
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
  }

  // Gets a real access token by letting a Node script sign in at the service's /mcp address, so
  // the tests carry what a client would carry.
  std::string bearer_of(std::string_view email, std::string_view password) {
    const auto signed_in = test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                                               {origin + "/mcp", std::string(email), std::string(password)});
    // GoogleTest's ASSERT macros need a function returning void. An exception ends the calling
    // test just as well and shows what the peer answered.
    if (!signed_in.contains("access_token")) throw std::runtime_error("sign-in failed: " + signed_in.dump());
    return signed_in["access_token"];
  }

  // An empty content_type adds no such header at all, which is different from sending an empty
  // one; the 415 check for a missing type depends on this.
  test::HttpAnswer post(const std::string& bearer, std::string body, std::string content_type = "application/json") {
    test::HttpCall call{"POST", "/api/ai", {{"authorization", "Bearer " + bearer}}, std::move(body)};
    if (!content_type.empty()) call.headers.emplace_back("content-type", std::move(content_type));
    return test::http_call(port, call);
  }
  // Takes the whole header list instead of a token, so the gate test can send no authorization
  // header or a malformed one.
  test::HttpAnswer get(const std::vector<std::pair<std::string, std::string>>& headers) {
    return test::http_call(port, test::HttpCall{"GET", "/api/ai", headers, ""});
  }

  // The answer holds one entry per statement, so callers take [0] first. For a count that gives
  // [0][0]["n"]: first statement, first row, field n. A RETURN puts its bare value at [0].
  njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }

  test::TempDir dir;
  test::TestDatabase where;
  int port = 0;
  std::string origin;
  // Members are destroyed in reverse order of declaration. As the last one, the process goes away
  // before the temporary folder it runs in is removed; keep it below dir.
  std::unique_ptr<test::ServiceProcess> service;
};

// Builds the expected answer as text, because the test compares bytes: the order of the six
// features and of the keys inside each one counts. Only agents.reply carries a list of accepted
// models, the others null. The input limit of 8388608 bytes is 8 x 1024 x 1024.
std::string fixed_overview() {
  std::string features;
  for (const auto* key : {"knowledge.embedding", "knowledge.summary", "agents.reply", "files.ocr", "files.describe",
                          "files.transcribe"}) {
    if (!features.empty()) features += ",";
    const bool reply = std::string_view(key) == "agents.reply";
    features += std::string(R"({"feature_key":")") + key +
                R"(","connection_id":null,"connection_owner":null,"model":null,"resolved":"Not configured",)" +
                (reply ? R"("accepted_models":{"adapter":"anthropic","models":["claude-opus-5","claude-sonnet-5",)"
                         R"("claude-haiku-4-5","claude-haiku-4-5-20251001"]}})"
                       : R"("accepted_models":null})");
  }
  return R"({"conversion":{"max_input_bytes":8388608,"timeout_seconds":60,"excluded_path_prefixes":[],)"
         R"("ocr_preset":"tesseract-tessdata_fast-eng","automatic":false},"available":false,"connections":[],)"
         R"("features":[)" +
         features + "]}";
}

TEST_F(AiSettingsService, TheGateRefusesWhatCarriesNoUsableBearer) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view message;
  };
  // Two messages are told apart. If no token can be read from the header it is missing; if one is
  // read but does not open it is invalid. The last case has two spaces after the scheme and still
  // gets as far as the token, so extra spaces are skipped, while a lower-case scheme is not
  // accepted.
  const std::vector<Case> cases = {
      {"no header", {}, "missing bearer token"},
      {"lower-case scheme", {{"authorization", "bearer abc"}}, "missing bearer token"},
      {"scheme word alone", {{"authorization", "Bearer"}}, "missing bearer token"},
      {"blank token", {{"authorization", "Bearer    "}}, "missing bearer token"},
      {"byte above 0x7E", {{"authorization", "Bearer caf\xC3\xA9"}}, "missing bearer token"},
      {"token that does not open", {{"authorization", "Bearer  kavro-at.nothing"}}, "invalid bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = get(c.headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    // The refusal is told by the status and the JSON code alone; a challenge header must not
    // appear.
    EXPECT_FALSE(answer.headers.contains("www-authenticate"));
    EXPECT_EQ(answer.body, R"({"ok":false,"error":")" + std::string(c.message) + R"(","code":"unauthenticated"})");
  }
  // A POST is refused before its body is looked at.
  const auto unread = test::http_call(port, test::HttpCall{"POST", "/api/ai", {{"content-type", "text/plain"}}, "x"});
  // With an administrator's token a text/plain body is answered 415, as a later test shows.
  // Getting 401 for one here proves that the bearer is checked first.
  EXPECT_EQ(unread.status, 401);
}

TEST_F(AiSettingsService, AnAdministratorSavesAConnectionAndNoKeyLeaks) {
  const auto admin = bearer_of("alice@example.org", "alice password");
  const auto member = bearer_of("bruno@example.org", "bruno password");
  // Adapter, endpoint and connection id are left out on purpose: the checks below expect gemini,
  // an empty endpoint and a generated id. The secret is an unusual string, so a search for it in
  // answers, audit rows and logs cannot match by chance.
  const std::string save = R"({"action":"save_connection","label":"G","secret":"test-key-7f3a"})";

  const auto refused = post(member, save);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kForbidden);
  EXPECT_EQ(post(member, R"({"action":"status"})").body, kForbidden);

  const auto saved = post(admin, save);
  ASSERT_EQ(saved.status, 200) << saved.body << service->output();
  EXPECT_EQ(saved.headers.at("content-type"), "application/json");
  const auto overview = njson::parse(saved.body);
  // The AI tables exist in this database. Without them the fixed overview says false here.
  EXPECT_EQ(overview["available"], true);
  ASSERT_EQ(overview["connections"].size(), 1u) << saved.body;
  const auto& connection = overview["connections"][0];
  // The generated id is 32 lower-case hex digits. It is pasted unescaped into the request bodies
  // and the query below, which works because it holds no quote or other special character.
  const std::string key = connection["id"];
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(connection["label"], "G");
  EXPECT_EQ(connection["adapter"], "gemini");
  // No endpoint was given: none is kept, so each use takes the operator's.
  EXPECT_EQ(connection["endpoint"], "");
  EXPECT_EQ(sql("SELECT VALUE endpoint FROM ai_connection;")[0], njson::array({""}));
  EXPECT_EQ(connection["enabled"], true);
  EXPECT_EQ(connection["owner_module"], "root");
  EXPECT_EQ(connection["models"].size(), 3u) << saved.body;
  // The credential has its own module_env row, named AI_ plus the connection id. For a connection
  // called gem1 that is AI_gem1, the row another test expects to be gone after the removal.
  EXPECT_EQ(sql("SELECT VALUE value FROM module_env WHERE name = 'AI_" + key + "';")[0],
            njson::array({"test-key-7f3a"}));
  EXPECT_EQ(saved.body.find("test-key-7f3a"), std::string::npos);
  EXPECT_EQ(service->output().find("test-key-7f3a"), std::string::npos);

  // A stored credential does not follow its connection to another address.
  const auto row_before = sql("SELECT * FROM ai_connection;")[0];
  // The body changes the endpoint and brings no secret. The service must ask for the credential
  // again, or the stored key would be sent to the new address. Comparing the whole row with the
  // snapshot shows that the refused save changed nothing in it.
  const auto moved = post(admin, R"({"action":"save_connection","label":"G","connection_id":")" + key +
                                     R"(","endpoint":"https://elsewhere.example/v1beta"})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, R"({"ok":false,"error":"Add the provider credential.","code":"bad_path"})");
  EXPECT_EQ(sql("SELECT * FROM ai_connection;")[0], row_before);
  // Saved again as it is, with the prefix form of its id, the credential stays.
  const auto again =
      post(admin, R"({"action":"save_connection","label":"G2","connection_id":"ai_connection:)" + key + R"("})");
  ASSERT_EQ(again.status, 200) << again.body;
  // The id with its table name in front means the same connection as the bare id. The new label
  // shows up on the existing entry, and the count after the refusals is still one, so no second
  // row was created.
  EXPECT_EQ(njson::parse(again.body)["connections"][0]["label"], "G2");

  struct Refusal {
    std::string_view name;
    std::string body;
    std::string_view message;
  };
  // Each body is well-formed and passes the body reader, so the operation itself refuses it. All
  // share status 400 and the code bad_path; only the message differs. A label or secret made only
  // of spaces counts as empty, the adapter name is matched with its case, and "a//b" fails for its
  // empty path segment.
  const std::vector<Refusal> refusals = {
      {"credential over http",
       R"({"action":"save_connection","label":"A","adapter":"anthropic","endpoint":"http://api.example/","secret":"k"})",
       "Enter a valid endpoint."},
      {"empty label", R"({"action":"save_connection","label":"  ","secret":"k"})", "Enter a connection name."},
      {"capitalised adapter", R"({"action":"save_connection","label":"A","adapter":"Anthropic","secret":"k"})",
       "Choose Gemini, Anthropic, Ollama, Document AI, or Deepgram."},
      {"new connection without credential", R"({"action":"save_connection","label":"N","secret":" "})",
       "Add the provider credential."},
      {"retired feature", R"({"action":"select_feature","feature_key":"channels.participation","connection_id":"x"})",
       "Channel participation is retired. The saved selection stays and is not used."},
      {"unknown feature", R"({"action":"select_feature","feature_key":"files.unknown"})",
       "Select a supported AI feature."},
      {"another module's connection",
       R"({"action":"select_feature","connection_id":"x","connection_owner":"elsewhere","model":"m"})",
       "This module can only use its own AI providers. Cross-module sharing is not available."},
      {"ocr on gemini",
       R"({"action":"select_feature","feature_key":"files.ocr","connection_id":")" + key +
           R"(","model":"gemini-2.5-flash"})",
       "unsupported_operation"},
      {"no conversion", R"({"action":"save_conversion_settings"})", "missing_conversion_settings"},
      {"conversion out of range",
       R"({"action":"save_conversion_settings","conversion":{"max_input_bytes":0,"timeout_seconds":1,"excluded_path_prefixes":[]}})",
       "invalid_conversion_settings"},
      {"conversion path",
       R"({"action":"save_conversion_settings","conversion":{"max_input_bytes":1,"timeout_seconds":1,"excluded_path_prefixes":["a//b"]}})",
       "invalid_conversion_path"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = post(admin, r.body);
    EXPECT_EQ(answer.status, 400);
    // Dumping the message as JSON adds the quotes and any escapes, so the expected body stays
    // valid whatever characters a message holds.
    EXPECT_EQ(answer.body, R"({"ok":false,"error":)" + njson(r.message).dump() + R"(,"code":"bad_path"})");
  }
  // Several refused bodies were saves with new labels. One row left means none of them was stored
  // before its refusal.
  EXPECT_EQ(sql("SELECT count() AS n FROM ai_connection GROUP ALL;")[0][0]["n"], 1);

  // The body reader answers before the operation.
  const auto with_module = post(admin, R"({"action":"status","module":"root"})");
  // A module field is refused even when it names the very module being served, so the body cannot
  // pick a module.
  EXPECT_EQ(with_module.status, 422);
  EXPECT_TRUE(
      with_module.body.starts_with("Failed to deserialize the JSON body into the target type: unknown field "
                                   "`module`"))
      << with_module.body;
  // A wrong type and a missing one are both refused with 415, but a type ending in +json is read
  // as JSON, as the 200 for merge-patch shows.
  EXPECT_EQ(post(admin, R"({"action":"status"})", "text/plain").status, 415);
  EXPECT_EQ(post(admin, R"({"action":"status"})", "").status, 415);
  EXPECT_EQ(post(admin, R"({"action":"status"})", "application/merge-patch+json").status, 200);
  const auto broken = post(admin, R"({"action":)");
  // Text that is not complete JSON gives 400. JSON that parses but does not fit the request type
  // gives 422, and a repeated key falls in that second group.
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
  EXPECT_EQ(post(admin, R"({"action":"status","action":"status"})").status, 422);

  // No audit row, answer or log line holds the key.
  EXPECT_EQ(sql("SELECT * FROM mcp_audit;")[0].dump().find("test-key-7f3a"), std::string::npos);
  EXPECT_EQ(service->output().find("test-key-7f3a"), std::string::npos);
}

TEST_F(AiSettingsService, FeaturesBindAndConversionSettingsStore) {
  const auto admin = bearer_of("alice@example.org", "alice password");
  // Here the caller picks the id for a connection that does not exist yet, which gives the later
  // queries a fixed name to look up.
  const auto saved = post(admin, R"({"action":"save_connection","connection_id":"gem1","label":"Gem","secret":"k1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  // No feature key is sent, and the binding lands on knowledge.embedding, the first feature in the
  // list. The clearing request at the end relies on the same default.
  const auto bound =
      post(admin, R"({"action":"select_feature","connection_id":"gem1","model":"gemini-embedding-001"})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  const auto features = njson::parse(bound.body)["features"];
  // Parsed values are compared, so key order does not matter, but an extra or missing key fails.
  // The escaped bytes are a right arrow in UTF-8: "File search", then the connection's label, then
  // the model.
  EXPECT_EQ(features[0], njson({{"feature_key", "knowledge.embedding"},
                                {"connection_id", "gem1"},
                                {"connection_owner", "root"},
                                {"model", "gemini-embedding-001"},
                                {"resolved", "File search \xE2\x86\x92 Gem \xE2\x86\x92 gemini-embedding-001"},
                                {"accepted_models", nullptr}}));
  // The record id is the feature key with its dot turned into an underscore. The space keeps the
  // address in force at the time of binding, so the operator's base appears here although the
  // connection was saved without an endpoint.
  const auto space = sql("RETURN ai_feature_use:knowledge_embedding.space;")[0];
  EXPECT_EQ(space["adapter"], "gemini");
  EXPECT_EQ(space["endpoint"], kGeminiTestBase);
  EXPECT_EQ(space["model"], "gemini-embedding-001");

  const auto conversion = post(
      admin,
      R"({"action":"save_conversion_settings","conversion":{"max_input_bytes":1024,"timeout_seconds":30,"excluded_path_prefixes":["docs/"]}})");
  ASSERT_EQ(conversion.status, 200) << conversion.body;
  // The OCR preset and the automatic flag were not sent, yet they come back with the values of the
  // fixed overview: a save leaves them at their defaults.
  EXPECT_EQ(njson::parse(conversion.body)["conversion"],
            njson::parse(R"({"max_input_bytes":1024,"timeout_seconds":30,"excluded_path_prefixes":["docs/"],)"
                         R"("ocr_preset":"tesseract-tessdata_fast-eng","automatic":false})"));

  // The connection removed: the binding stays, reads by owner and key, and
  // shows itself broken.
  const auto removed = post(admin, R"({"action":"remove_connection","connection_id":"gem1"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  const auto after = njson::parse(removed.body);
  EXPECT_TRUE(after["connections"].empty());
  // The label went away with the connection, so the text falls back to owner and id, "root /
  // gem1". The model is still known because it belongs to the binding.
  EXPECT_EQ(after["features"][0]["resolved"],
            "File search \xE2\x86\x92 root / gem1 \xE2\x86\x92 gemini-embedding-001 \xE2\x80\x94 broken: that "
            "connection is not in this module");
  // Removing a connection takes its credential along; only the feature's binding is left.
  EXPECT_TRUE(sql("SELECT * FROM module_env WHERE name = 'AI_gem1';")[0].empty());

  // Cleared with an empty connection id, the model ignored.
  const auto cleared = post(admin, R"({"action":"select_feature","connection_id":"","model":"m"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(njson::parse(cleared.body)["features"][0]["resolved"], "Not configured");
}

// Agent replies are offered the models the reply runs on, on an Anthropic
// connection, and the choice refuses any other when it is saved, naming
// what it takes; a model the reply would refuse is never stored.
TEST_F(AiSettingsService, AgentRepliesTakeOnlyTheModelsTheReplyRunsOn) {
  const auto admin = bearer_of("alice@example.org", "alice password");
  // Two connections with different adapters, so that a refusal can be provoked by the model alone,
  // by the adapter alone or by both.
  for (const auto* body :
       {R"({"action":"save_connection","connection_id":"claude","label":"Claude","adapter":"anthropic","secret":"k"})",
        R"({"action":"save_connection","connection_id":"local","label":"Local","adapter":"ollama","secret":"k"})"}) {
    const auto saved = post(admin, body);
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  const auto overview = njson::parse(get({{"authorization", "Bearer " + admin}}).body);
  // Stays null if the feature is not listed, and the adapter check below then fails with the whole
  // overview printed.
  njson offered;
  for (const auto& f : overview["features"]) {
    if (f["feature_key"] == "agents.reply") offered = f["accepted_models"];
  }
  ASSERT_EQ(offered["adapter"], "anthropic") << overview.dump();
  ASSERT_FALSE(offered["models"].empty());
  // Walks the list the service itself offers, so every model shown to the user is proved
  // selectable. The last one remains stored, which the check after the refusals needs; keep this
  // loop before them.
  for (const auto& model : offered["models"]) {
    SCOPED_TRACE(model.dump());
    const auto chosen = post(admin, njson{{"action", "select_feature"},
                                          {"feature_key", "agents.reply"},
                                          {"connection_id", "claude"},
                                          {"model", model}}
                                        .dump());
    EXPECT_EQ(chosen.status, 200) << chosen.body;
  }

  const std::string refusal =
      "Agent replies take an Anthropic connection and one of these models: claude-opus-5, claude-sonnet-5, "
      "claude-haiku-4-5 or claude-haiku-4-5-20251001.";
  struct Case {
    const char* connection;
    const char* model;
  };
  // The near misses show that the match is exact: another model, different capitals, a trailing
  // space and an empty name all fail. The last row has an accepted model on the wrong adapter, so
  // a right model alone is not enough.
  const Case refused[] = {
      {"claude", "claude-sonnet-4-5"}, {"claude", "Claude-Sonnet-5"}, {"claude", "claude-sonnet-5 "}, {"claude", ""},
      {"local", "llama3.2"},           {"local", "claude-sonnet-5"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.connection) + " " + c.model);
    const auto chosen = post(admin, njson{{"action", "select_feature"},
                                          {"feature_key", "agents.reply"},
                                          {"connection_id", c.connection},
                                          {"model", c.model}}
                                        .dump());
    EXPECT_EQ(chosen.status, 400);
    EXPECT_EQ(njson::parse(chosen.body)["error"], refusal) << chosen.body;
  }
  // The last model chosen stays: no refused choice was stored.
  EXPECT_EQ(sql("RETURN ai_feature_use:agents_reply.model;")[0], offered["models"].back());
  // Other features keep any model their operation allows.
  const auto summary = post(
      admin,
      R"({"action":"select_feature","feature_key":"knowledge.summary","connection_id":"local","model":"llama3.2"})");
  // The same connection and model were refused for agent replies a moment ago, so the restriction
  // belongs to the feature and not to the connection.
  EXPECT_EQ(summary.status, 200) << summary.body;
}

TEST_F(AiSettingsService, AModuleWithoutAiTablesAnswersTheFixedOverview) {
  // The tables are dropped while the service is running. The accounts stay, so signing in still
  // works and the read must answer 200 with the fixed overview instead of a database error.
  sql("REMOVE TABLE ai_connection; REMOVE TABLE ai_feature_use;");
  const auto admin = bearer_of("alice@example.org", "alice password");
  const auto answer = get({{"authorization", "Bearer " + admin}});
  ASSERT_EQ(answer.status, 200) << answer.body << service->output();
  EXPECT_EQ(answer.body, fixed_overview());
}

// The same overview through use_tool with the SDK client, and its audit
// row: the credential marked as present, no outputs.
TEST_F(AiSettingsService, TheToolAnswersTheSameOverviewAndMasksTheSecret) {
  const auto admin = bearer_of("alice@example.org", "alice password");
  const njson save{
      {"name", "use_tool"},
      {"arguments",
       {{"tool", "ai_integration"},
        {"module", "root"},
        {"args",
         {{"action", "save_connection"}, {"connection_id", "gem1"}, {"label", "Gem"}, {"secret", "tool-key-91c2"}}}}}};
  const njson status{{"name", "use_tool"},
                     {"arguments", {{"tool", "ai_integration"}, {"module", "root"}, {"args", {{"action", "status"}}}}}};
  // Both calls travel in one peer run as a JSON array, and answers[i][0] is the result of call i.
  // The save comes first so that the status after it has a connection to list.
  const auto report = test::run_node_peer(
      "mcp-peer", "sdk-tool-calls.mjs",
      {origin + "/mcp", "alice@example.org", "alice password", njson::array({save, status}).dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  const auto& saved = report["answers"][0][0];
  ASSERT_EQ(saved["isError"], false) << saved.dump();
  const auto& listed = report["answers"][1][0];
  ASSERT_EQ(listed["isError"], false) << listed.dump();

  const auto http = get({{"authorization", "Bearer " + admin}});
  ASSERT_EQ(http.status, 200) << http.body;
  EXPECT_EQ(listed["content"][0]["text"], http.body);
  // Without this, two equally empty overviews would pass the comparison above.
  EXPECT_EQ(njson::parse(http.body)["connections"][0]["id"], "gem1");

  // The query sets no order, so the rows are told apart by their action below. Exactly two are
  // expected, one per tool call: the HTTP read adds none under this tool.
  const auto rows = sql("SELECT inputs, outputs, error, outcome FROM mcp_audit WHERE tool = 'ai_integration';")[0];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (const auto& row : rows) {
    EXPECT_EQ(row["outputs"], njson::object()) << row.dump();
    EXPECT_EQ(row["outcome"], "ok") << row.dump();
  }
  const bool saved_first = rows[0]["inputs"]["action"] == "save_connection";
  // If the save is rows[0], the status is rows[1], and the other way round; the same flag picks
  // the opposite row for the null check.
  const auto& with_secret = rows[saved_first ? 0 : 1];
  EXPECT_EQ(with_secret["inputs"]["secret"], "[present]");
  // An absent secret is recorded as none.
  EXPECT_TRUE(rows[saved_first ? 1 : 0]["inputs"]["secret"].is_null()) << rows.dump();
  // Only the secret is masked; the other inputs are recorded as they were sent.
  EXPECT_EQ(with_secret["inputs"]["connection_id"], "gem1");
  EXPECT_EQ(sql("SELECT * FROM mcp_audit;")[0].dump().find("tool-key-91c2"), std::string::npos);
  EXPECT_EQ(service->output().find("tool-key-91c2"), std::string::npos);
}

}  // namespace
}  // namespace kavro::oauth_sse
