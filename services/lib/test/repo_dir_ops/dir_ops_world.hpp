#pragma once
// One module database with the kernel loaded, shared by the folder operation
// tests, and request sessions signed in there as one of its accounts:
//   user:alice   write on docs/ and archive/
//   user:reader  file (read) on docs/ only
//   user:boss    administrator, no grants
// Each session's repository is the module root the test gives it.

#include <filesystem>
#include <memory>
#include <string>

#include "db_front.hpp"
#include "http/http_client.hpp"
#include "request/request_session.hpp"

namespace kavro::test {

struct DirOpsWorld {
  TestDatabase db;
  std::shared_ptr<http::HttpClient> http;
};

const DirOpsWorld& dir_ops_world();

// A session of `account` (alice, reader or boss) of `where` whose module
// directory is `module_root`. Throws when the sign-in is refused.
request::RequestSession session_as(const TestDatabase& where, std::string_view account,
                                   const std::filesystem::path& module_root);
inline request::RequestSession session_as(std::string_view account, const std::filesystem::path& module_root) {
  return session_as(dir_ops_world().db, account, module_root);
}

// A database of its own with the kernel and the three accounts, for tests
// that change its functions or settings.
TestDatabase fresh_dir_ops_database();

}  // namespace kavro::test
