#pragma once
// A module database with the kernel loaded and two accounts signed in
// through the real password access: boss (an administrator) and alice (a
// member who sees only what her grants allow). Request sessions built on
// them work in a module directory of their own, so each test decides what
// the repository holds.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db_client.hpp"
#include "db_front.hpp"
#include "request/request_session.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

class FileWorld {
 public:
  FileWorld();

  // A request session of "boss" or "alice" in this module, as admission
  // would hand it out (target module id = namespace, a fixed incarnation).
  [[nodiscard]] request::RequestSession session_as(std::string_view who) const;

  // Runs SurrealQL as root in the module database; throws on any failure.
  nlohmann::json sql(std::string_view text) const;

  // alice's grant on `prefix` at `access` ("summary", "file" or "write");
  // returns its record id for revoke().
  std::string grant(std::string_view prefix, std::string_view access) const;
  void revoke(const std::string& grant_id) const;

  // The module's directory on disk (empty at first) and a file in it.
  [[nodiscard]] const std::filesystem::path& module_dir() const { return files_.path(); }
  void put_file(std::string_view path, std::string_view bytes) const;

  [[nodiscard]] const TestDatabase& where() const { return where_; }
  [[nodiscard]] const std::string& incarnation() const { return incarnation_; }

 private:
  TestDatabase where_;
  std::string incarnation_ = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  TempDir bucket_;  // the kernel's bucket folder, apart from the module's files
  TempDir files_;
  db::DbClient system_;
};

// The one world of a test program whose tests leave the schema as it is.
const FileWorld& shared_file_world();

}  // namespace kavro::test
