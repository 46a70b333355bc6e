#pragma once
// A module database with the kernel loaded, an administrator (boss) and a
// member (alice) who reads only what her grants allow, and a module
// directory of its own. Files can be "converted" the way the watcher
// records a finished conversion, so readers of converted text can be tested
// against the real schema and a real file tree.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db_client.hpp"
#include "db_front.hpp"
#include "session/request_session.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

class ConversionWorld {
 public:
  ConversionWorld();

  // A request session of "boss" or "alice" in this module, as admission
  // would hand it out (target module id = namespace, a fixed incarnation).
  [[nodiscard]] session::RequestSession session_as(std::string_view who) const;

  // Runs SurrealQL as root in the module database; throws on any failure and
  // returns every statement's result.
  nlohmann::json sql(std::string_view text) const;

  // alice's grant on `prefix` at `access` ("summary", "file" or "write");
  // returns its record id.
  std::string grant(std::string_view prefix, std::string_view access) const;
  void revoke(const std::string& grant_id) const;

  [[nodiscard]] const std::filesystem::path& module_dir() const { return files_.path(); }
  void put_file(std::string_view path, std::string_view bytes) const;

  // What the watcher writes after converting `path` into `body`: the file's
  // repo_node row with its hashes and a "ready" conversion record whose
  // source is a fresh capture of the file, and the settled request
  // (attempt 1, "pdf_text"), replacing any row and request of the path.
  // Returns the row's id text.
  std::string record_conversion(std::string_view path, std::string_view body) const;

  [[nodiscard]] const TestDatabase& where() const { return where_; }
  [[nodiscard]] const std::string& incarnation() const { return incarnation_; }

 private:
  TestDatabase where_;
  std::string incarnation_ = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  TempDir bucket_;  // the kernel's bucket folder, apart from the module's files
  TempDir files_;
  db::DbClient system_;
};

}  // namespace kavro::test
