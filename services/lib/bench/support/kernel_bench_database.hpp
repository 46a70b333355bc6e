#pragma once
// A fresh database with the module kernel loaded and a benchmark's own rows,
// and root's bearer token at the front, for benchmarks that time statements
// over POST /sql.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::bench {

struct KernelBenchDatabase {
  test::TestDatabase where;
  std::unique_ptr<test::TempDir> module_root;
};

inline KernelBenchDatabase kernel_bench_database(const std::string& seed_sql) {
  KernelBenchDatabase made;
  made.where = test::fresh_database();
  test::define_strict_database(made.where);
  made.module_root = std::make_unique<test::TempDir>();
  test::load_kernel(made.where, made.module_root->path());
  test::expect_ok(test::root_sql(made.where, seed_sql));
  return made;
}

inline std::string root_bearer() {
  test::HttpCall signin;
  signin.method = "POST";
  signin.target = "/signin";
  signin.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  signin.body = nlohmann::json{{"user", test::db_front().user}, {"pass", test::db_front().pass}}.dump();
  return nlohmann::json::parse(test::http_call(test::db_front().port, signin).body).at("token").get<std::string>();
}

}  // namespace kavro::bench
