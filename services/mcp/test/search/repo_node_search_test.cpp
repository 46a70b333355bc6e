// The repository search on the real engine with the kernel schema: rows of
// the projection written as the watcher writes them, searched by name,
// words, pattern and meaning through an administrator's and a member's
// request sessions, with the grant filter, the filters written as literals,
// the order of each mode and the miss row.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_provider_fake.hpp"
#include "ai_tools/search_text_embedding.hpp"
#include "conversion_world.hpp"
#include "db_client_fixture.hpp"
#include "file_world.hpp"
#include "run_awaitable.hpp"
#include "schema_apply/embedding_space_stamp.hpp"
#include "search/repo_node_search.hpp"
#include "search/search_files_tool.hpp"
#include "search/search_statement.hpp"

namespace kavro::search {
namespace {

using njson = nlohmann::json;

std::string vector_literal(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.6f}", i ? "," : "", v[i]);
  return out + "]";
}

struct Node {
  std::string dir, name, file_type, body;
  std::string properties = "{}";
};

class RepoSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new test::FileWorld();
    // File search embeds through a Gemini fake on this machine; the stored
    // vectors were computed in the space it is selected with.
    provider_ = new test::EmbeddingProviderFake();
    ::setenv("KAVRO_AI_GEMINI_BASE", provider_->gemini_base().c_str(), 1);
    test::save_ai_connection(world_->where(), "gem1", "gemini", provider_->gemini_base(), "gem-key");
    select_file_search();
    const Node nodes[] = {
        {"docs/", "alpha", "md", "# Alpha\nthe quick brown fox",
         R"({ status: "a\"b", tags: ["x", "y"], summary: "about alpha" })"},
        {"docs/guides/", "beta", "md", "# Beta\nalpha beta",
         R"({ status: "draft", published: true, note: "tab\there \u{1} é\\" })"},
        {"docsets/", "gamma", "md", "beta words only", R"({ tags: "x", summary: "about gamma" })"},
        {"secret/", "delta", "md", "the quick secret fox", "{}"},
        {"media/", "photo", "png", "a photo of a fox", "{}"},
    };
    for (const auto& n : nodes) store(n, selected_space().dump());
    world_->grant("docs/", "file");
    world_->grant("docsets/", "summary");
    service_ = new tool_kit::ServiceState{test::test_env_config(world_->where()),
                                          test::connect_test_client(world_->where()), world_->where().db};
  }
  static void TearDownTestSuite() {
    ::unsetenv("KAVRO_AI_GEMINI_BASE");
    delete provider_;
    delete service_;
    delete world_;
    world_ = nullptr;
  }
  static void select_file_search() {
    test::select_embedding_feature(world_->where(), world_->where().ns, world_->incarnation(), "gem1", "gemini",
                                   provider_->gemini_base(), "text-embedding-004");
  }
  // A projected file as the watcher writes it, its vector computed in
  // `space` (a SurrealQL value, NONE for none recorded).
  static void store(const Node& n, const std::string& space) { store(*world_, n, space); }
  static void store(const test::FileWorld& world, const Node& n, const std::string& space) {
    world.sql(fmt::format(
        "LET $n = CREATE ONLY repo_node SET dir = '{}', name = '{}', file_type = '{}', body_len = {}, properties = {}; "
        "UPDATE type::record('repo_node_body', record::id($n.id)) MERGE {{ body: {}, properties: {}, embedding_body: "
        "{}, "
        "embedding_space: {} }};",
        n.dir, n.name, n.file_type, n.body.size(), n.properties, njson(n.body).dump(), n.properties,
        vector_literal(test::word_vector(n.body)), space));
  }
  static njson selected_space() {
    return test::embedding_space_of("gemini", provider_->gemini_base(), "text-embedding-004");
  }

  // The rows' JSON, or "error: " and the failure.
  static njson search(std::string_view who, std::function<void(tool_kit::SearchFilesArgs&)> edit) {
    return search(*world_, *service_, who, std::move(edit));
  }
  static njson search(const test::FileWorld& world, const tool_kit::ServiceState& service, std::string_view who,
                      std::function<void(tool_kit::SearchFilesArgs&)> edit) {
    tool_kit::SearchFilesArgs args;
    args.module = "docs_module";
    edit(args);
    auto session = world.session_as(who);
    auto result = test::run(search_files_body(std::move(args), session, service));
    if (!result) return njson("error: " + result.error().text);
    return njson::parse(*result);
  }

  static std::vector<std::string> paths(const njson& rows) {
    std::vector<std::string> out;
    if (!rows.is_array()) return {rows.dump()};
    for (const auto& r : rows) out.push_back(r.value("path", r.dump()));
    return out;
  }

  static test::FileWorld* world_;
  static tool_kit::ServiceState* service_;
  static test::EmbeddingProviderFake* provider_;
};
test::FileWorld* RepoSearch::world_ = nullptr;
tool_kit::ServiceState* RepoSearch::service_ = nullptr;
test::EmbeddingProviderFake* RepoSearch::provider_ = nullptr;

using Paths = std::vector<std::string>;

TEST_F(RepoSearch, NameSearchesAndFiltersWithGrants) {
  // A plain listing: newest first, the sort column and the key on every row.
  auto all = search("boss", [](auto& a) { a.fields = {"path"}; });
  EXPECT_EQ(paths(all),
            (Paths{"media/photo.png", "secret/delta.md", "docsets/gamma.md", "docs/guides/beta.md", "docs/alpha.md"}));
  ASSERT_TRUE(all[0].contains("updated_at"));
  ASSERT_TRUE(all[0].contains("id"));
  // The member sees the summaries her grants allow.
  EXPECT_EQ(paths(search("alice", [](auto& a) { a.fields = {"path"}; })),
            (Paths{"docsets/gamma.md", "docs/guides/beta.md", "docs/alpha.md"}));

  struct Case {
    std::string_view name;
    std::function<void(tool_kit::SearchFilesArgs&)> edit;
    Paths want;
  };
  const Case cases[] = {
      {"substring, any case", [](auto& a) { a.search_name = " ALP "; }, {"docs/alpha.md"}},
      {"exact with a type",
       [](auto& a) {
         a.search_name = "beta";
         a.name_match = tool_kit::SearchNameMatch::kExact;
         a.file_types = {" md ", " "};
       },
       {"docs/guides/beta.md"}},
      {"fulltext name",
       [](auto& a) {
         a.search_name = "gamma";
         a.name_match = tool_kit::SearchNameMatch::kFulltext;
       },
       {"docsets/gamma.md"}},
      {"subtree", [](auto& a) { a.path = std::vector<std::string>{"docs"}; }, {"docs/guides/beta.md", "docs/alpha.md"}},
      {"exact path, one row",
       [](auto& a) {
         a.node_path = "docs/alpha.md";
         a.limit = 7;
       },
       {"docs/alpha.md"}},
      {"quoted property value",
       [](auto& a) {
         a.properties = njson{{"status", "a\"b"}};
       },
       {"docs/alpha.md"}},
      {"array property holds the value",
       [](auto& a) {
         a.properties = njson{{"tags", "x"}};
       },
       {"docsets/gamma.md", "docs/alpha.md"}},
      {"boolean property",
       [](auto& a) {
         a.properties = njson{{"published", true}};
       },
       {"docs/guides/beta.md"}},
      {"escaped text property",
       [](auto& a) {
         a.properties = njson{{"note", "tab\there \u0001 \u00e9\\"}};
       },
       {"docs/guides/beta.md"}},
      {"body length bounds",
       [](auto& a) {
         a.min_body_len = 15;
         a.max_body_len = 18;
         a.sort_by = tool_kit::SearchSortBy::kName;
         a.sort_order = tool_kit::SearchSortOrder::kAsc;
       },
       {"docs/guides/beta.md", "docsets/gamma.md"}},
      {"time bounds as datetimes",
       [](auto& a) {
         a.created_after = " 2000-01-01T00:00:00Z ";
         a.updated_before = "2999-01-01T00:00:00Z";
         a.limit = 1;
         a.sort_by = tool_kit::SearchSortBy::kCreatedAt;
         a.sort_order = tool_kit::SearchSortOrder::kAsc;
       },
       {"docs/alpha.md"}},
      {"a bound nothing passes", [](auto& a) { a.updated_before = "2000-01-01T00:00:00Z"; }, {}},
      {"sorted by name",
       [](auto& a) {
         a.sort_by = tool_kit::SearchSortBy::kName;
         a.sort_order = tool_kit::SearchSortOrder::kAsc;
         a.limit = 2;
       },
       {"docs/alpha.md", "docs/guides/beta.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths(search("boss",
                           [&](auto& a) {
                             a.fields = {"path"};
                             c.edit(a);
                           })),
              c.want);
  }
  // The frontmatter abstract comes back as `summary`; a name full-text row keeps its score.
  auto summary = search("boss", [](auto& a) {
    a.fields = {"summary", "directory"};
    a.search_name = "alpha";
  });
  EXPECT_EQ(summary[0]["summary"], "about alpha");
  EXPECT_EQ(summary[0]["directory"], false);
  auto scored = search("boss", [](auto& a) {
    a.fields = {"name"};
    a.search_name = "gamma";
    a.name_match = tool_kit::SearchNameMatch::kFulltext;
  });
  EXPECT_TRUE(scored[0].contains("__kavro_ft_score"));
}

// A summary grant shows a file's row but none of its content, whichever
// index answers the read or orders it.
TEST_F(RepoSearch, ASummaryGrantGetsNoContentOnAnyRoad) {
  struct Road {
    std::string_view name;
    std::function<void(tool_kit::SearchFilesArgs&)> edit;
  };
  const Road roads[] = {
      {"newest first", [](auto&) {}},
      {"sorted by name", [](auto& a) { a.sort_by = tool_kit::SearchSortBy::kName; }},
      {"length bound", [](auto& a) { a.min_body_len = 1; }},
      {"exact name",
       [](auto& a) {
         a.search_name = "gamma";
         a.name_match = tool_kit::SearchNameMatch::kExact;
         a.file_types = {"md"};
       }},
      {"name full-text",
       [](auto& a) {
         a.search_name = "gamma";
         a.name_match = tool_kit::SearchNameMatch::kFulltext;
       }},
      {"exact path", [](auto& a) { a.node_path = "docsets/gamma.md"; }},
      {"updated since", [](auto& a) { a.updated_after = "2000-01-01T00:00:00Z"; }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const auto rows = search("alice", [&](auto& a) {
      a.fields = {"path", "body", "body_len", "summary", "embedding_body_len"};
      road.edit(a);
    });
    bool seen = false;
    for (const auto& row : rows) {
      if (row.value("path", "") != "docsets/gamma.md") continue;
      seen = true;
      for (const char* field : {"body", "summary", "embedding_body_len"}) {
        EXPECT_TRUE(!row.contains(field) || row[field].is_null()) << field << ": " << row.dump();
      }
    }
    EXPECT_TRUE(seen) << rows.dump();
  }
  // Nor does a filter on the abstract answer for it.
  EXPECT_EQ(paths(search("alice",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.properties = njson{{"summary", "about gamma"}};
                         })),
            Paths{});
  EXPECT_EQ(paths(search("boss",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.properties = njson{{"summary", "about gamma"}};
                         })),
            Paths{"docsets/gamma.md"});
  // The file grant still reads the body.
  const auto own = search("alice", [](auto& a) {
    a.fields = {"path", "body"};
    a.node_path = "docs/alpha.md";
  });
  EXPECT_EQ(own[0]["body"], "# Alpha\nthe quick brown fox");
}

TEST_F(RepoSearch, BodyWordsPatternsAndTheMissRow) {
  auto fox = search("boss", [](auto& a) {
    a.fields = {"path", "body_len"};
    a.search_body = "quick fox";
    a.limit = 10;
  });
  // Best BM25 score first (the shorter body); the described media file has
  // no conversion the caller may see: left out.
  EXPECT_EQ(paths(fox), (Paths{"secret/delta.md", "docs/alpha.md"}));
  for (const auto& row : fox) {
    EXPECT_FALSE(row.contains("__kavro_ft_score"));
    EXPECT_FALSE(row.contains("__kavro_conversion"));
    EXPECT_FALSE(row.contains("__kavro_described_media"));
  }
  // The member: the file grant decides, not the summary grant.
  EXPECT_EQ(paths(search("alice",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.query = "quick fox";
                         })),
            (Paths{"docs/alpha.md"}));
  EXPECT_EQ(paths(search("alice",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.query = "words";
                         })),
            Paths{});

  auto miss = search("boss", [](auto& a) {
    a.fields = {"path"};
    a.query = "  zebra unicorn ";
  });
  EXPECT_EQ(miss, (njson{{{"detail", std::string(kMissDetail)},
                          {"kind", "miss"},
                          {"module", "docs_module"},
                          {"query", "zebra unicorn"}}}));
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"path"};
                     a.query = "zebra";
                   }),
            njson::array());

  EXPECT_EQ(paths(search("boss",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.pattern = "^# (Alpha|Beta)";
                           a.sort_by = tool_kit::SearchSortBy::kName;
                           a.sort_order = tool_kit::SearchSortOrder::kAsc;
                         })),
            (Paths{"docs/alpha.md", "docs/guides/beta.md"}));
  EXPECT_EQ(paths(search("alice",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.pattern = "fox";
                         })),
            (Paths{"docs/alpha.md"}));
  // Asking for the body caps the rows at two: the newest two, of which the
  // described media file without a visible conversion is left out.
  EXPECT_EQ(paths(search("boss",
                         [](auto& a) {
                           a.fields = {"path", "body"};
                           a.limit = 10;
                         })),
            (Paths{"secret/delta.md"}));
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"body"};
                     a.sort_by = tool_kit::SearchSortBy::kName;
                     a.sort_order = tool_kit::SearchSortOrder::kAsc;
                   })
                .size(),
            2U);
}

TEST_F(RepoSearch, SemanticSearchOrdersByDistance) {
  const auto before = provider_->count();
  auto rows = search("boss", [](auto& a) {
    a.fields = {"path", "score"};
    a.semantic_query = "beta words only";
    a.limit = 2;
  });
  EXPECT_EQ(provider_->count(), before + 1);
  EXPECT_EQ(test::EmbeddingProviderFake::texts_of(provider_->requests().back()),
            (std::vector<std::string>{"task: search query | query: beta words only"}));
  ASSERT_EQ(rows.size(), 2U) << rows.dump();
  // The nearest rows first (the same words, then one shared word); scores
  // fall; the distance never reaches the caller.
  EXPECT_EQ(rows[0]["path"], "docsets/gamma.md");
  EXPECT_NEAR(rows[0]["score"].get<double>(), 1.0, 1e-4);
  EXPECT_EQ(rows[1]["path"], "docs/guides/beta.md");
  EXPECT_GE(rows[0]["score"].get<double>(), rows[1]["score"].get<double>());
  for (const auto& row : rows) EXPECT_FALSE(row.contains("__kavro_knn_distance"));

  // The same query again is served from the cache.
  EXPECT_EQ(paths(search("alice",
                         [](auto& a) {
                           a.fields = {"path"};
                           a.semantic_query = "beta words only";
                           a.limit = 5;
                         })),
            (Paths{"docs/guides/beta.md", "docs/alpha.md"}));
  EXPECT_EQ(provider_->count(), before + 1);

  // The embedding's failure is the search's, unchanged.
  provider_->script([](const test::FakeHttpServer::Request&) {
    return std::optional(test::FakeHttpServer::Reply{500, R"({"error":{"message":"embedding provider failed"}})"});
  });
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"path"};
                     a.semantic_query = "fail";
                   }),
            njson("error: Gemini rejected the request: embedding provider failed"));
  provider_->script(nullptr);
  world_->sql("DELETE ai_feature_use;");
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"path"};
                     a.semantic_query = "alpha";
                   }),
            njson("error: " + std::string(ai_tools::kSearchNotConfigured)));
  select_file_search();
  // A refusal asks neither the database nor the provider.
  const auto asked = provider_->count();
  EXPECT_EQ(
      search("boss",
             [](auto& a) {
               a.fields = {"path"};
               a.semantic_query = "alpha";
               a.pattern = "x";
             }),
      njson("error: search_files: pattern and semantic_query cannot be combined; use one body match mode per call"));
  EXPECT_EQ(provider_->count(), asked);
}

// Modules share one database front, and their databases define the same
// vector index in the same order. The engine's vector index is kept in
// memory under ids that repeat in every database, so a search through it
// met another module's vectors and lost its own rows; each module's search
// sees its own vectors whatever the others write.
TEST_F(RepoSearch, ModulesOnOneFrontEachSearchTheirOwnVectors) {
  test::FileWorld other;
  test::save_ai_connection(other.where(), "gem1", "gemini", provider_->gemini_base(), "gem-key");
  test::select_embedding_feature(other.where(), other.where().ns, other.incarnation(), "gem1", "gemini",
                                 provider_->gemini_base(), "text-embedding-004");
  const tool_kit::ServiceState other_service{test::test_env_config(other.where()),
                                             test::connect_test_client(other.where()), other.where().db};
  // The other module's files hold the words the searches ask for, closer
  // than any file here.
  for (int i = 0; i < 6; ++i) {
    store(other, {"zqvw_other_module_kxjq/", fmt::format("twin{}", i), "md", i % 2 ? "beta words only" : "alpha beta"},
          selected_space().dump());
  }
  const auto nearest = [](const test::FileWorld& world, const tool_kit::ServiceState& service, std::uint64_t limit) {
    return search(world, service, "boss", [&](auto& a) {
      a.fields = {"path"};
      a.semantic_query = "beta words only";
      a.limit = limit;
    });
  };
  auto rows = nearest(*world_, *service_, 2);
  EXPECT_EQ(paths(rows), (Paths{"docsets/gamma.md", "docs/guides/beta.md"})) << rows.dump();
  auto found = paths(nearest(*world_, *service_, 10));
  std::ranges::sort(found);
  EXPECT_EQ(found, (Paths{"docs/alpha.md", "docs/guides/beta.md", "docsets/gamma.md", "secret/delta.md"}));

  // Files written here after the other module's are found there no more
  // than before, and its own all are.
  store({"zqvw_this_module_kxjq/", "late", "md", "beta words only"}, selected_space().dump());
  struct Cleanup {
    ~Cleanup() {
      world_->sql(
          "DELETE repo_node_body WHERE dir = 'zqvw_this_module_kxjq/'; DELETE repo_node WHERE dir = "
          "'zqvw_this_module_kxjq/';");
    }
  } cleanup;
  found = paths(nearest(other, other_service, 10));
  std::ranges::sort(found);
  Paths twins;
  for (int i = 0; i < 6; ++i) twins.push_back(fmt::format("zqvw_other_module_kxjq/twin{}.md", i));
  EXPECT_EQ(found, twins);
  rows = nearest(*world_, *service_, 2);
  ASSERT_EQ(rows.size(), 2U) << rows.dump();
  found = paths(rows);
  std::ranges::sort(found);
  EXPECT_EQ(found, (Paths{"docsets/gamma.md", "zqvw_this_module_kxjq/late.md"}));
}

// A vector computed in another space than the query's measures nothing
// against it: it is not ranked, and the rows of the query's space fill the
// limit; once computed again in the selected space it ranks as any other.
constexpr std::string_view kForeignDir = "zqvw_foreign_space_kxjq/";

TEST_F(RepoSearch, AVectorOfAnotherSpaceIsNotRanked) {
  constexpr std::string_view kDir = kForeignDir;
  struct Cleanup {
    ~Cleanup() {
      world_->sql(
          fmt::format("DELETE repo_node_body WHERE dir = '{0}'; DELETE repo_node WHERE dir = '{0}';", kForeignDir));
    }
  } cleanup;
  const auto space = [](std::string_view endpoint, std::string_view model) {
    return test::embedding_space_of("gemini", endpoint, model).dump();
  };
  struct Foreign {
    std::string name, space;
  };
  const Foreign foreign[] = {
      {"another_model", space(provider_->gemini_base(), "text-embedding-003")},
      {"another_endpoint", space("https://elsewhere.example", "text-embedding-004")},
      {"no_space_recorded", "NONE"},
  };
  // Each holds the very words of the query: compared, it would rank first.
  for (const auto& f : foreign) store({std::string(kDir), f.name, "md", "only words beta"}, f.space);

  const auto nearest = [](std::uint64_t limit) {
    return search("boss", [&](auto& a) {
      a.fields = {"path", "score"};
      a.semantic_query = "only words beta";
      a.limit = limit;
    });
  };
  auto rows = nearest(2);
  EXPECT_EQ(paths(rows), (Paths{"docsets/gamma.md", "docs/guides/beta.md"})) << rows.dump();
  const auto sorted = [](Paths p) {
    std::ranges::sort(p);
    return p;
  };
  rows = nearest(10);
  EXPECT_EQ(rows.dump().find(kDir), std::string::npos) << rows.dump();
  EXPECT_EQ(sorted(paths(rows)),
            (Paths{"docs/alpha.md", "docs/guides/beta.md", "docsets/gamma.md", "secret/delta.md"}));

  // Computed again in the selected space, the same vector ranks with the
  // file of the same words.
  world_->sql(fmt::format("UPDATE repo_node_body SET embedding_space = {} WHERE dir = '{}' AND name = 'another_model';",
                          selected_space().dump(), kDir));
  rows = nearest(3);
  ASSERT_EQ(sorted(paths(rows)),
            (Paths{"docs/guides/beta.md", "docsets/gamma.md", std::string(kDir) + "another_model.md"}))
      << rows.dump();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(rows[i]["score"].get<double>(), 1.0, 1e-4) << rows.dump();
  EXPECT_EQ(rows[2]["path"], "docs/guides/beta.md");
}

// A database made before vectors recorded their space holds none: the
// schema apply marks them with File search's selection in the very form the
// query carries, and they rank at once.
constexpr std::string_view kUpgradedDir = "zqvw_upgraded_vectors_kxjq/";

TEST_F(RepoSearch, VectorsTheUpgradeMarksRankWithTheQuery) {
  struct Cleanup {
    ~Cleanup() {
      world_->sql(
          fmt::format("DELETE repo_node_body WHERE dir = '{0}'; DELETE repo_node WHERE dir = '{0}';", kUpgradedDir));
    }
  } cleanup;
  store({std::string(kUpgradedDir), "earlier", "md", "only words beta"}, "NONE");
  const auto nearest = [] {
    return search("boss", [&](auto& a) {
      a.fields = {"path", "score"};
      a.semantic_query = "only words beta";
      a.limit = 3;
    });
  };
  auto rows = nearest();
  EXPECT_EQ(rows.dump().find(kUpgradedDir), std::string::npos) << rows.dump();

  auto stamped = test::run(schema_apply::stamp_embedding_spaces(test::connect_test_client(world_->where())));
  ASSERT_TRUE(stamped) << stamped.error().text();
  EXPECT_EQ(
      world_->sql(fmt::format("SELECT VALUE embedding_space FROM repo_node_body WHERE dir = '{}';", kUpgradedDir))[0],
      njson::array({selected_space()}));
  rows = nearest();
  auto found = paths(rows);
  std::ranges::sort(found);
  EXPECT_EQ(found, (Paths{"docs/guides/beta.md", "docsets/gamma.md", std::string(kUpgradedDir) + "earlier.md"}))
      << rows.dump();
}

TEST_F(RepoSearch, LimitsAndTheGrantTestWithoutARecordUser) {
  world_->sql("RETURN fn::files_settings_set({ search_results_max: 3 });");
  const std::string limit_text =
      "error: search_files: invalid_limit: limit must be between 1 and 3. Raise Settings → Files → Search results or "
      "pass a smaller limit.";
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"path"};
                     a.limit = 0;
                   }),
            njson(limit_text));
  EXPECT_EQ(search("boss",
                   [](auto& a) {
                     a.fields = {"path"};
                     a.limit = 4;
                   }),
            njson(limit_text));
  EXPECT_EQ(search("boss", [](auto& a) { a.fields = {"path"}; }).size(), 3U);
  EXPECT_EQ(search("boss", [](auto& a) { a.fields = {" "}; }),
            njson("error: search_files: fields must name supported fresh repo fields"));
  world_->sql("RETURN fn::files_settings_set({ search_results_max: 100000 });");

  // A session with no record user (here the root) passes no grant test:
  // the body copy's rows and the content columns stay hidden from it.
  SearchPlan plan;
  plan.fields = {"path", "embedding_body_len"};
  plan.limit = 10;
  plan.has_search_body = true;
  const auto words = *compose_search_statement(plan);
  EXPECT_EQ(world_->sql("LET $search_body = 'fox'; " + words).back(), njson::array());
  SearchPlan listing;
  listing.fields = {"path", "embedding_body_len"};
  listing.limit = 10;
  listing.path_segments = std::vector<std::string>{"docs"};
  const auto rows = world_->sql(*compose_search_statement(listing)).back();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_FALSE(rows[0].contains("embedding_body_len") && !rows[0]["embedding_body_len"].is_null());
}

// A search under a folder that scans the table reads every note of the
// module, each through the table's permission: every call then grows with
// the module; so does reading a whole index in the order of the sort. The
// folder is a range of the path index, alone or beside the other filters of
// a listing.
TEST_F(RepoSearch, APathFilterReadsThroughThePathIndex) {
  const auto plan_of = [](auto&& edit) {
    SearchPlan plan;
    plan.fields = {"path"};
    plan.limit = 10;
    plan.path_segments = std::vector<std::string>{"docs"};
    edit(plan);
    auto statement = *compose_search_statement(plan);
    statement.pop_back();
    return world_->sql("LET $search_name = 'alp'; LET $file_types = ['md']; " + statement + " EXPLAIN;").back().dump();
  };
  const std::vector<std::pair<std::string_view, std::string>> plans = {
      {"the folder alone", plan_of([](SearchPlan&) {})},
      {"with types, by name", plan_of([](SearchPlan& p) {
         p.has_file_types = true;
         p.sort_by = tool_kit::SearchSortBy::kName;
       })},
      {"with a name substring", plan_of([](SearchPlan& p) { p.has_search_name = true; })},
  };
  for (const auto& [name, plan] : plans) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plan.find("TableScan"), std::string::npos)
        << plan;  // absence-marker: structural (an operator name of the plan)
    // The range the index reads, not the whole index in another order.
    EXPECT_NE(plan.find(R"("access":">='docs/' <'docs0'","direction":"Forward","index":"repo_node_path_unique")"),
              std::string::npos)
        << plan;
  }
}

TEST(RepoSearchConversions, ConvertedRowsOnlyWhileTheirConversionHolds) {
  test::ConversionWorld world;
  world.put_file("scans/a.pdf", "%PDF-1.7");
  world.record_conversion("scans/a.pdf", "scanned invoice text");
  auto find = [&] {
    tool_kit::SearchFilesArgs args;
    args.module = "m";
    args.fields = std::vector<std::string>{"path"};
    args.search_body = "invoice";
    auto session = world.session_as("boss");
    const tool_kit::ServiceState service{test::test_env_config(world.where()), test::connect_test_client(world.where()),
                                         world.where().db};
    auto r = test::run(search_files_body(std::move(args), session, service));
    return r ? *r : "error: " + r.error().text;
  };
  EXPECT_EQ(find(), R"([{"id":)" +
                        world.sql("RETURN record::id((SELECT VALUE id FROM ONLY repo_node LIMIT 1));").back().dump() +
                        R"(,"path":"scans/a.pdf"}])");
  EXPECT_EQ(world.sql("RETURN repo_reconciliation_request:membership.repair;").back(), nullptr);

  // The file changed under its conversion: stale, left out, and one repair pass asked for.
  std::ofstream(world.module_dir() / "scans/a.pdf", std::ios::app) << " edited";
  EXPECT_EQ(find(), "[]");
  EXPECT_EQ(world.sql("RETURN repo_reconciliation_request:membership.repair;").back(), true);
}

}  // namespace
}  // namespace kavro::search
