#pragma once
// A child release source as placement finds it: an exported engine source
// (with its stamp) that carries the core module's kernel contract, and a
// module package in the module layout made of the module template's database
// folder and a declaration. Header-only: used by the pure and the database
// tests of child placement.

#include <filesystem>
#include <map>
#include <string>

#include "deployment/module_manifest.hpp"
#include "file_helpers.hpp"
#include "source_dir.hpp"

namespace kavro::test {

inline constexpr std::string_view kChildSourceRepository = "https://example.test/kavro-engine.git";
inline constexpr std::string_view kChildSourceCommit = "0123456789abcdef0123456789abcdef01234567";

struct ChildSourceWorld {
  std::filesystem::path source_repository;
  std::filesystem::path served_source_file;  // not written: the stamp names the source
  deployment::ModuleSource source;
  std::string kernel_contract;
  std::map<std::string, std::string> package;
};

inline ChildSourceWorld make_child_source(const std::filesystem::path& base) {
  namespace stdfs = std::filesystem;
  ChildSourceWorld w;
  w.source_repository = base / "engine-source";
  w.served_source_file = base / "served-source.json";
  w.source = {std::string(kChildSourceRepository), std::string(kChildSourceCommit), "repo/modules/core"};
  const auto database = source_dir() / "module-template/system/database";
  w.kernel_contract = read_file(database / "kernel-contract.json");
  write_file(w.source_repository / ".kavro-source.json", std::string(R"({"schema":1,"repository":")") +
                                                             std::string(kChildSourceRepository) + R"(","commit":")" +
                                                             std::string(kChildSourceCommit) + R"("})");
  write_file(w.source_repository / "repo/modules/core/system/database/kernel-contract.json", w.kernel_contract);
  for (const auto& e : stdfs::recursive_directory_iterator(database)) {
    if (!e.is_regular_file()) continue;
    const auto relative = stdfs::relative(e.path(), database).generic_string();
    w.package["system/database/" + relative] = read_file(e.path());
  }
  w.package["system/declaration.json"] = "{\"name\":\"child\"}\n";
  return w;
}

}  // namespace kavro::test
