// find_tools over the tools the modules of the admission tests' tree
// declare: the substring listing of a module without an embedding service,
// the ranking of one bound to the Gemini fake (stored vectors by folder and
// name), the cascade over the tree with a descendant that refuses entry, and
// the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/provider/request_slot.hpp"
#include "ai_provider_fake.hpp"
#include "ai_tools/search_text_embedding.hpp"
#include "audit_call_world.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "run_awaitable.hpp"
#include "test_http.hpp"
#include "text/ascii.hpp"
#include "tool_kit/pack_audience.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::shown;
using test::value_in;

// A projection row of a tool file, with its stored vector when given.
void declare_tool(const test::TestDatabase& where, std::string_view dir, std::string_view name,
                  std::string_view description, const std::optional<std::vector<double>>& vector = std::nullopt,
                  njson schema = njson{{"type", "object"}}) {
  const njson properties{{"handler", "fn_" + std::string(name)}, {"input_schema", std::move(schema)}};
  test::project_file_row(where, dir, name, properties, description, vector);
}

njson rows_of(const audit::ToolResult& result) {
  if (!result) return njson{{"error", result.error().text}};
  return njson::parse(*result);
}

std::vector<std::string> names_in(const njson& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.value("name", "<" + row.value("kind", std::string()) + ">"));
  return out;
}

// The rows less the problem reports, which files other suites put in the
// same modules add.
njson without_problems(const njson& rows) {
  njson out = njson::array();
  for (const auto& row : rows) {
    if (row.value("kind", std::string()) != "problem") out.push_back(row);
  }
  return out;
}

audit::ToolResult find(const ServiceContext& context, njson args) {
  return test::run_builtin(context, "find_tools", std::move(args));
}

class FindToolsRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.registry, "system/declaration.json", "{}\n");
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    test::put_on_disk(w.grand, "system/declaration.json", "{}\n");
    declare_tool(w.registry, "system/tools/", "root_notes", "Keeps notes at the root.");
    declare_tool(w.kid, "system/tools/", "kid_notes", "Keeps notes in the kid.");
    // grand ranks: a module tool and a pack tool of one name with different
    // stored vectors, and tools embedded when searched.
    declare_tool(w.grand, "system/tools/", "shadow", "The module's own.", test::word_vector("alpha"));
    declare_tool(w.grand, "system/packs/crm/tools/", "shadow", "The pack's.", test::word_vector("beta"));
    declare_tool(w.grand, "system/tools/", "weather", "Reports rain and sun");
    declare_tool(w.grand, "system/tools/", "alpha_gamma", "alpha gamma");
    declare_tool(w.grand, "system/tools/", "gamma", "Unrelated words here");
  }

  void SetUp() override { ::setenv("KAVRO_AI_GEMINI_BASE", fake_.gemini_base().c_str(), 1); }
  void TearDown() override { ::unsetenv("KAVRO_AI_GEMINI_BASE"); }

  void bind_grand() {
    const auto& w = admission_world();
    test::save_ai_connection(w.grand, "gem1", "gemini", fake_.gemini_base(), "gem-key");
    test::select_embedding_feature(w.grand, "grand", w.grand_incarnation, "gem1", "gemini", fake_.gemini_base(),
                                   "text-embedding-004");
    // The stored vectors are of this binding's space, as the enrichment
    // would have computed them under it.
    value_in(
        w.grand,
        "UPDATE repo_node_body SET embedding_space = (SELECT VALUE space FROM ONLY ai_feature_use:knowledge_embedding) "
        "WHERE embedding_body != NONE; RETURN true;");
  }

  test::EmbeddingProviderFake fake_;
};

TEST_F(FindToolsRoad, ABoundModuleRanksByItsOwnFilesVectorsWithTheExactNameFirst) {
  bind_grand();
  const auto admin = test::root_admin_context("ft_rank");

  const auto ranked = rows_of(find(admin, {{"module", "kid/grand"}, {"query", "alpha"}}));
  ASSERT_TRUE(ranked.is_array()) << ranked;
  // The module file's stored vector is that of "alpha": a perfect match; the
  // pack file of that name it shadows (vector "beta") lends nothing.
  ASSERT_GE(ranked.size(), 2u) << ranked;
  EXPECT_EQ(ranked[0]["name"], "shadow") << ranked;
  EXPECT_NEAR(ranked[0]["score"].get<double>(), 1.0, 1e-9);
  EXPECT_EQ(ranked[0]["module"], "grand");
  EXPECT_EQ(ranked[1]["name"], "alpha_gamma") << ranked;
  double last = 2;
  for (const auto& row : ranked) {
    if (row["kind"] != "tool") continue;
    ASSERT_TRUE(row.contains("score")) << row;
    EXPECT_LE(row["score"].get<double>(), last);
    last = row["score"].get<double>();
  }
  // The shadowed pack file is reported, after the tools.
  EXPECT_EQ(ranked.back()["kind"], "problem") << ranked;

  // The exact name comes first though alpha_gamma scores higher; the query
  // and the tools without a stored vector go in one embedding call.
  const auto before = fake_.count();
  const auto exact = rows_of(find(admin, {{"module", "kid/grand"}, {"query", " gamma "}, {"limit", 2}}));
  ASSERT_TRUE(exact.is_array()) << exact;
  EXPECT_EQ(names_in(exact), (std::vector<std::string>{"gamma", "alpha_gamma", "<problem>"}));
  EXPECT_GT(exact[1]["score"].get<double>(), exact[0]["score"].get<double>());
  EXPECT_EQ(fake_.count(), before + 1);
}

// A stored vector computed in another space than the query's (the model or
// endpoint changed since, or it records none) is never compared with it:
// the tool is embedded with the query instead, in a call of its own.
TEST_F(FindToolsRoad, AStoredVectorOfAnotherSpaceIsEmbeddedAgain) {
  const auto& w = admission_world();
  bind_grand();
  const auto admin = test::root_admin_context("ft_space");
  const auto shadow_score = [&](std::string_view query) {
    const auto ranked = rows_of(find(admin, {{"module", "kid/grand"}, {"query", query}}));
    for (const auto& row : ranked) {
      if (row.value("name", "") == "shadow" && row.value("kind", "") == "tool") return row["score"].get<double>();
    }
    ADD_FAILURE() << ranked;
    return -1.0;
  };
  const auto module_shadow = [&](std::string_view set) {
    value_in(w.grand, fmt::format("UPDATE repo_node_body SET embedding_space = {} WHERE dir = 'system/tools/' AND "
                                  "name = 'shadow'; RETURN true;",
                                  set));
  };
  struct Case {
    std::string name, space;
  };
  const auto space = [&](std::string_view endpoint, std::string_view model) {
    return test::embedding_space_of("gemini", endpoint, model).dump();
  };
  const std::vector<Case> cases{
      {"another model", space(fake_.gemini_base(), "text-embedding-003")},
      {"another endpoint", space("https://elsewhere.example", "text-embedding-004")},
      {"no space recorded", "NONE"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bind_grand();
    module_shadow(c.space);
    // The stored vector ("alpha") shares a word with the query; the text
    // embedded now ("shadow The module's own.") shares none.
    EXPECT_NEAR(shadow_score(fmt::format("alpha qzs{}", ++round)), 0.0, 1e-9);
  }
  // Back in the query's space, the stored vector serves again.
  bind_grand();
  EXPECT_NEAR(shadow_score("alpha qzsback"), 1.0 / std::sqrt(2.0), 1e-9);
}

// Whatever stops the embedding of a named module's search, the call still
// answers: the tools matched by substring, and a notice saying why.
TEST_F(FindToolsRoad, AFailedEmbeddingListsTheToolsWithANotice) {
  const auto& w = admission_world();
  const auto admin = test::root_admin_context("ft_fallback");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  std::vector<ai::provider::AiRequestSlot> held;
  const std::vector<Case> cases{
      {"every AI request slot busy",
       [&] {
         bind_grand();
         while (true) {
           auto slot = ai::provider::acquire_ai_request_slot(ai_tools::kSearchSlotCeiling, "busy");
           if (!slot) break;
           held.push_back(std::move(*slot));
         }
       },
       std::string(ai_tools::kSearchBusy)},
      {"the provider's rate limit",
       [&] {
         held.clear();
         bind_grand();
         fake_.script([](const test::FakeHttpServer::Request&) {
           return std::optional<test::FakeHttpServer::Reply>(
               {429, R"({"error":{"message":"Quota exceeded for the minute","status":"RESOURCE_EXHAUSTED"}})"});
         });
       },
       "Gemini rejected the request: Quota exceeded for the minute"},
      // The provider's own words, naming the setup: still a failure to show,
      // not a module without search.
      {"a provider's refusal worded like a missing setup",
       [&] {
         fake_.script([](const test::FakeHttpServer::Request&) {
           return std::optional<test::FakeHttpServer::Reply>(
               {429, R"({"error":{"message":"File search is not configured for this key; see AI Providers"}})"});
         });
       },
       "Gemini rejected the request: File search is not configured for this key"},
      {"a disabled connection",
       [&] {
         fake_.script(nullptr);
         test::save_ai_connection(w.grand, "gem1", "gemini", fake_.gemini_base(), "gem-key", false);
       },
       "That AI connection is disabled."},
      {"a connection without its credential",
       [&] {
         test::save_ai_connection(w.grand, "gem1", "gemini", fake_.gemini_base(), std::nullopt);
         value_in(w.grand, "DELETE module_env WHERE name = 'AI_gem1'; RETURN true;");
       },
       "This connection has no credential."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new query each time, so no vector comes from the cache.
    const auto query = fmt::format("rain qzv{}", ++round);
    const auto rows = rows_of(find(admin, {{"module", "kid/grand"}, {"query", query}}));
    ASSERT_TRUE(rows.is_array()) << rows;
    std::vector<njson> notices;
    for (const auto& row : rows) {
      if (row.value("kind", "") == "notice") notices.push_back(row);
    }
    ASSERT_EQ(notices.size(), 1u) << rows;
    EXPECT_EQ(notices[0]["module"], "grand");
    EXPECT_NE(notices[0]["detail"].get<std::string>().find(c.reason), std::string::npos) << notices[0];
    EXPECT_EQ(rows[0]["kind"], "miss") << rows;
    // The listing's substring match still finds what the words name.
    const auto named = rows_of(find(admin, {{"module", "kid/grand"}, {"query", "weather"}}));
    ASSERT_TRUE(named.is_array()) << named;
    EXPECT_EQ(named[0]["name"], "weather") << named;
  }
  held.clear();
  bind_grand();
}

// 32 modules, each bound to an embedding service and declaring one tool,
// searched in one call while every AI request slot of the process is busy:
// each module answers its plain listing with a notice, and the call succeeds.
TEST_F(FindToolsRoad, ThirtyTwoModulesWithEveryAISlotBusyAnswerThePlainListing) {
  const auto& w = admission_world();
  constexpr int kModules = 32;
  // The modules leave the registry again, so the cascades of other tests
  // see the tree they expect.
  struct Forget {
    const test::TestDatabase& registry;
    ~Forget() { value_in(registry, "DELETE module WHERE string::starts_with(key, 'ft32m'); RETURN true;"); }
  } forget{w.registry};
  std::vector<std::string> names;
  for (int i = 0; i < kModules; ++i) {
    const std::string key = fmt::format("ft32m{:02}", i);
    const test::TestDatabase where{key, w.stage};
    test::define_strict_database(where);
    std::filesystem::create_directories(w.folder_of(where));
    test::load_kernel(where, w.folder_of(where));
    value_in(w.registry,
             fmt::format("CREATE module:{0} SET name = '{0}', key = '{0}', parent = module:root; RETURN true;", key));
    const auto incarnation = value_in(w.registry, fmt::format("RETURN <string>module:{}.incarnation;", key));
    test::put_on_disk(where, "system/declaration.json", "{}\n");
    declare_tool(where, "system/tools/", key + "_lighthouse", "Keeps the lighthouse log.");
    test::save_ai_connection(where, "gem1", "gemini", fake_.gemini_base(), "gem-key");
    test::select_embedding_feature(where, key, incarnation.get<std::string>(), "gem1", "gemini", fake_.gemini_base(),
                                   "text-embedding-004");
    names.push_back(key);
  }
  std::vector<ai::provider::AiRequestSlot> held;
  while (auto slot = ai::provider::acquire_ai_request_slot(ai_tools::kSearchSlotCeiling, "busy"))
    held.push_back(std::move(*slot));
  ASSERT_FALSE(held.empty());

  const auto admin = test::root_admin_context("ft_thirty_two");
  const auto rows = rows_of(find(admin, {{"modules", names}, {"query", "lighthouse"}}));
  held.clear();
  ASSERT_TRUE(rows.is_array()) << rows;
  std::set<std::string> listed, noticed;
  for (const auto& row : rows) {
    const auto kind = row.value("kind", "");
    if (kind == "tool") listed.insert(row.value("module", ""));
    if (kind == "notice") {
      noticed.insert(row.value("module", ""));
      EXPECT_NE(row["detail"].get<std::string>().find(ai_tools::kSearchBusy), std::string::npos) << row;
    }
  }
  const std::set<std::string> every(names.begin(), names.end());
  EXPECT_EQ(listed, every) << rows;
  EXPECT_EQ(noticed, every) << rows;
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(FindToolsRoad, AnUnboundModuleListsBySubstringAndAMissComesFirst) {
  const auto admin = test::root_admin_context("ft_list");
  const auto listed = without_problems(rows_of(find(admin, {{"module", "kid"}, {"query", "notes"}})));
  EXPECT_EQ(listed, (njson::parse(R"([{"description":"Keeps notes in the kid.","kind":"tool","module":"kid",
                                       "name":"kid_notes"}])")));
  const auto missed = rows_of(find(admin, {{"module", "kid"}, {"query", "  Nothing Like It "}}));
  ASSERT_TRUE(missed.is_array()) << missed;
  ASSERT_FALSE(missed.empty());
  EXPECT_EQ(missed[0]["kind"], "miss");
  EXPECT_EQ(missed[0]["query"], "nothing like it");
  EXPECT_EQ(fake_.count(), 0u);

  // Without a query the connection's module (the root) lists everything.
  const auto all = rows_of(find(admin, njson::object()));
  ASSERT_TRUE(all.is_array()) << all;
  EXPECT_EQ(names_in(all), (std::vector<std::string>{"root_notes"}));

  for (const auto limit : {0, 100001}) {
    EXPECT_EQ(shown(find(admin, {{"limit", limit}})), "error: find_tools: limit must be between 1 and 100000");
  }
  EXPECT_TRUE(find(admin, {{"limit", 100000}}).has_value());
}

TEST_F(FindToolsRoad, CascadeSearchesTheDescendantsTheCallerCanEnter) {
  const auto& w = admission_world();
  bind_grand();
  // grand knows this caller's id from another origin: it refuses entry.
  test::make_local_user(w.grand, "ft_cascade", "stale", false, ", root_subject = 'link-other'");
  const auto admin = test::root_admin_context("ft_cascade");

  const auto rows = rows_of(find(admin, {{"module", "root"}, {"cascade", true}}));
  ASSERT_TRUE(rows.is_array()) << rows;
  std::set<std::string> modules;
  for (const auto& row : rows) modules.insert(row.value("module", std::string()));
  EXPECT_EQ(modules, (std::set<std::string>{"root", "kid"})) << rows;
  EXPECT_EQ(audit_rows_of(w.registry, "ft_cascade").size(), 1u);
  EXPECT_EQ(audit_rows_of(w.kid, "ft_cascade").size(), 1u);
  EXPECT_EQ(audit_rows_of(w.grand, "ft_cascade").size(), 0u);

  // A named module the caller cannot enter ends the call before kid gets an
  // account for this new caller.
  test::make_local_user(w.grand, "ft_named", "stale", false, ", root_subject = 'link-other'");
  const auto named = test::root_admin_context("ft_named");
  const auto users = [&] { return value_in(w.kid, "RETURN count(SELECT id FROM user);"); };
  const auto before = users();
  EXPECT_EQ(shown(find(named, {{"modules", {"kid", "kid/grand"}}, {"cascade", true}})),
            "error: module admission failed for this request");
  EXPECT_EQ(users(), before);
  EXPECT_EQ(audit_rows_of(w.kid, "ft_named").size(), 0u);

  // Without cascade the refusal of a named module ends the call as well.
  EXPECT_EQ(shown(find(named, {{"modules", {"kid", "kid/grand"}}})), "error: module admission failed for this request");
}

// A request of the service's as the database front answers it.
test::FakeHttpServer::Reply forward_to_front(const test::FakeHttpServer::Request& r) {
  test::HttpCall call{r.method, r.target, {}, r.body};
  for (const auto& [name, value] : r.headers) {
    const auto lower = text::ascii_lower(name);
    if (lower != "host" && lower != "content-length" && lower != "connection") call.headers.emplace_back(name, value);
  }
  const auto answer = test::http_call(test::db_front().port, call);
  test::FakeHttpServer::Reply reply{static_cast<unsigned>(answer.status), answer.body};
  if (const auto type = answer.headers.find("content-type"); type != answer.headers.end()) {
    reply.headers.emplace_back("Content-Type", type->second);
  }
  return reply;
}

// A service whose connections all go through `url`.
std::shared_ptr<const ServiceState> service_through(const std::string& url) {
  const auto& w = admission_world();
  auto settings = w.settings;
  settings.surreal_endpoint = url;
  const auto& root = w.root_client;
  auto system =
      db::make_client(url, root.ns, root.database, root.customer, root.module_root, root.credentials, root.http, "");
  EXPECT_TRUE(system) << system.error().text();
  return std::make_shared<const ServiceState>(ServiceState{std::move(settings), std::move(*system), w.stage});
}

// The context of the root caller `id` whose calls go through `service`.
ServiceContext root_caller_through(const std::string& id, std::shared_ptr<const ServiceState> service) {
  auto caller = std::make_shared<CallerState>();
  caller->authenticated_module = "root";
  caller->registry_root = "root";
  caller->root_subject = "user:" + id;
  caller->local_subject = caller->root_subject;
  caller->user_record = caller->root_subject;
  return ServiceContext{std::move(caller), std::move(service), nullptr};
}

// The database front behind a forwarder, which disables the caller's
// account in one module the moment the administrator check reaches it: the
// database then refuses that check, and only that one, with the caller
// admitted and the catalogue read.
class RefusingAdministratorCheck {
 public:
  RefusingAdministratorCheck(test::TestDatabase module, std::string root_subject)
      : module_(std::move(module)),
        root_subject_(std::move(root_subject)),
        forwarder_([this](const test::FakeHttpServer::Request& r) { return forward(r); }) {}

  // A service whose connections all go through the forwarder.
  [[nodiscard]] std::shared_ptr<const ServiceState> service() const { return service_through(forwarder_.url()); }
  [[nodiscard]] int refused() const { return refused_.load(); }

 private:
  test::FakeHttpServer::Reply forward(const test::FakeHttpServer::Request& r) {
    if (r.body == kAdministratorStatement && r.header("surreal-ns") == module_.ns &&
        r.header("surreal-db") == module_.db) {
      value_in(module_, fmt::format("UPDATE user SET enabled = false WHERE root_subject = '{}';", root_subject_));
      ++refused_;
    }
    return forward_to_front(r);
  }

  test::TestDatabase module_;
  std::string root_subject_;
  std::atomic<int> refused_{0};
  test::FakeHttpServer forwarder_;
};

// A descendant whose administrator check the database refuses is passed
// over as one the caller cannot enter; the rest of the cascade answers.
TEST_F(FindToolsRoad, CascadePassesOverADescendantThatRefusesTheAdministratorCheck) {
  const auto& w = admission_world();
  const std::string id = "ft_check_refused";
  test::make_root_user(id, id, true);
  const RefusingAdministratorCheck refusing(w.grand, "user:" + id);
  const auto context = root_caller_through(id, refusing.service());

  const auto rows = rows_of(find(context, {{"module", "root"}, {"cascade", true}}));
  ASSERT_TRUE(rows.is_array()) << rows;
  EXPECT_EQ(refusing.refused(), 1);
  std::set<std::string> modules;
  for (const auto& row : rows) modules.insert(row.value("module", std::string()));
  EXPECT_EQ(modules, (std::set<std::string>{"root", "kid"})) << rows;
  // grand was entered (its audit row says the call failed there).
  const auto grand_rows = audit_rows_of(w.grand, id);
  ASSERT_EQ(grand_rows.size(), 1u);
  EXPECT_EQ(grand_rows[0]["outcome"], "error");
}

// The database front behind a forwarder that fails every request into one
// module's database: it drops the connection unanswered (the database out
// of reach), or refuses a statement for want of space as the front does.
class FailingModuleDatabase {
 public:
  enum class Fault { kUnreached, kFullDisk };
  static constexpr std::string_view kFullDisk = "the database's disk is full: 3.1 MiB free, 50.0 MiB kept free";

  FailingModuleDatabase(test::TestDatabase module, Fault fault)
      : module_(std::move(module)),
        fault_(fault),
        forwarder_([this](const test::FakeHttpServer::Request& r) { return forward(r); }) {}

  [[nodiscard]] std::shared_ptr<const ServiceState> service() const { return service_through(forwarder_.url()); }
  [[nodiscard]] int failed() const { return failed_.load(); }

 private:
  test::FakeHttpServer::Reply forward(const test::FakeHttpServer::Request& r) {
    if (r.header("surreal-ns") == module_.ns) {
      ++failed_;
      if (fault_ == Fault::kUnreached) {
        test::FakeHttpServer::Reply dropped;
        dropped.drop = true;
        return dropped;
      }
      if (r.target == "/rpc") {
        const auto sent = njson::parse(r.body, nullptr, false);
        const njson answer{{"id", sent.is_object() ? sent.value("id", njson(1)) : njson(1)},
                           {"error", {{"code", -32000}, {"kind", "Internal"}, {"message", kFullDisk}}}};
        return {200, answer.dump(), {{"Content-Type", "application/json"}}};
      }
      const njson answer{{"code", 507}, {"details", "Insufficient storage"}, {"information", kFullDisk}};
      return {507, answer.dump(), {{"Content-Type", "application/json"}}};
    }
    return forward_to_front(r);
  }

  test::TestDatabase module_;
  Fault fault_;
  std::atomic<int> failed_{0};
  test::FakeHttpServer forwarder_;
};

// A descendant whose admission fails for the database itself, out of reach
// or with its disk full, is no descendant the caller may not enter: the
// cascade ends in the words of the fault rather than answer as though the
// tree ended above it.
TEST_F(FindToolsRoad, CascadeEndsOnADescendantWhoseDatabaseFailsInTheFaultsWords) {
  const auto& w = admission_world();
  const struct {
    const char* name;
    FailingModuleDatabase::Fault fault;
    std::string want;
  } cases[] = {
      {"out of reach", FailingModuleDatabase::Fault::kUnreached,
       "error: module admission failed for this request: the database cannot be reached for the moment; try again "
       "shortly"},
      {"its disk full", FailingModuleDatabase::Fault::kFullDisk,
       "error: module admission failed for this request: " + std::string(FailingModuleDatabase::kFullDisk)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ft_db_fault_" + std::to_string(n++);
    test::make_root_user(id, id, true);
    const FailingModuleDatabase failing(w.grand, c.fault);
    const auto context = root_caller_through(id, failing.service());

    EXPECT_EQ(shown(find(context, {{"module", "root"}, {"cascade", true}})), c.want);
    EXPECT_GT(failing.failed(), 0);
    EXPECT_EQ(audit_rows_of(w.grand, id).size(), 0u);
  }
}

TEST_F(FindToolsRoad, SchemasBeyondTheBudgetKeepRowOrderAndEndWithTheTruncatedRow) {
  const auto& w = admission_world();
  for (int i = 0; i < 5; ++i) {
    declare_tool(w.kid, "system/tools/", fmt::format("big_{}", i), "Large schema.", std::nullopt,
                 njson{{"type", "object"}, {"description", std::string(2000, 'a' + i)}});
  }
  const auto admin = test::root_admin_context("ft_budget");
  const auto plain = without_problems(rows_of(find(admin, {{"module", "kid"}, {"query", "big_"}})));
  const auto all = rows_of(find(admin, {{"module", "kid"}, {"query", "big_"}, {"include_schema", true}}));
  ASSERT_TRUE(all.is_array()) << all;
  EXPECT_LE(all.dump().size(), 8000u);
  EXPECT_EQ(all.back()["kind"], "truncated");
  const auto rows = without_problems(all);
  // Three rows fit with their schemas, two only without; the order stays.
  auto with_truncated = names_in(plain);
  with_truncated.push_back("<truncated>");
  EXPECT_EQ(names_in(rows), with_truncated);
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i].contains("input_schema"), i < 3) << i;
  EXPECT_EQ(rows[5]["detail"],
            "2 schemas omitted and 0 rows left out so this answer stays within 8000 characters. Request "
            "include_schema for one name, or lower limit.");
}

}  // namespace
}  // namespace kavro::tool_kit
