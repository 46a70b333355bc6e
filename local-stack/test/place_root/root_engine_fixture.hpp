#pragma once
// An engine source checkout that carries a placeable root module: the
// toolchain fixture's checkout (real git, an https origin, the core Web App
// the toolchain is prepared from) with repo/modules/root added: the module
// template's system folder under a v4 declaration naming its schema, and the
// same tiny Web App in system/web-app.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "engine_fixture.hpp"

namespace kavro::place::testing {

inline constexpr std::string_view kRootModuleDir = "repo/modules/root";

inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  return out + "]";
}

// The v4 declaration of the root module in `module_dir`, listing every
// schema file there.
inline std::string root_declaration(const stdfs::path& module_dir) {
  std::vector<std::string> schema;
  for (const auto& entry : stdfs::recursive_directory_iterator(module_dir / "system/database/schema")) {
    if (entry.is_regular_file()) schema.push_back(stdfs::relative(entry.path(), module_dir).generic_string());
  }
  std::ranges::sort(schema);
  const auto contract = crypto::sha256_hex(read_file(module_dir / "system/database/kernel-contract.json"));
  return fmt::format(R"({{
  "format": "kavro.module-source-declaration/v4",
  "identity": "root",
  "kernel_contract": {{"format": "kavro.kernel-schema/v1", "identity": "knowledge-corpus-s4", "sha256": "{}"}},
  "dependencies": [],
  "schema": {},
  "readiness": [],
  "repo": ["system/database/deruvudira.toml"]
}}
)",
                     contract, json_list(schema));
}

struct RootEngine {
  EngineSource engine = make_engine_source();

  RootEngine() {
    const auto module_dir = root_module();
    const auto template_system = test::source_dir() / "module-template" / "system";
    stdfs::create_directories(module_dir);
    stdfs::copy(template_system, module_dir / "system", stdfs::copy_options::recursive);
    stdfs::copy(engine.web_app(), module_dir / "system" / "web-app", stdfs::copy_options::recursive);
    deployment::testing::write(module_dir / "system" / "declaration.json", root_declaration(module_dir));
    engine.commit = deployment::testing::commit_all(engine.checkout, "root module");
  }

  [[nodiscard]] stdfs::path root_module() const { return engine.checkout / kRootModuleDir; }
  [[nodiscard]] const stdfs::path& checkout() const { return engine.checkout; }

  // A new engine commit that changes the root Web App's page.
  void commit_root_page(const std::string& mark) {
    const auto page = root_module() / "system" / "web-app" / "index.html";
    std::string html = read_file(page);
    html.insert(html.find("<title>"), "<meta name=\"kavro-mark\" content=\"" + mark + "\" />\n    ");
    deployment::testing::write(page, html);
    engine.commit = deployment::testing::commit_all(engine.checkout, "root page " + mark);
  }
};

}  // namespace kavro::place::testing
