#pragma once
// kavro_mcp over a module tree of its own on the shared front, started once
// for the module app tests:
//
//   root ─┬─ alpha (key a) ── beta (key b) ── gamma (key c)
//         ├─ off (key off, disabled) ── below (key below)
//         └─ twin-one, twin-two (both key twin)
//
// root, alpha, beta and gamma have databases with the kernel and folders
// <root>/modules/a/modules/b/modules/c; each child database holds its own
// row and its child list, as placement leaves them. People: ada, a root
// administrator; max, a root member known in alpha and beta; mia and
// kDigitFirstId, local accounts of alpha with passwords ("<id> password").

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "service_process.hpp"
#include "test_http.hpp"

namespace kavro::test {

// A local account of alpha whose id begins with a digit (the database writes
// it quoted, "user:⟨107vbhl2h705q1gxx4e5⟩"); its address is the id at
// example.org.
inline constexpr std::string_view kDigitFirstId = "107vbhl2h705q1gxx4e5";

struct ModuleAppWorld {
  std::filesystem::path root_dir;
  TestDatabase registry;
  TestDatabase alpha;
  TestDatabase beta;
  TestDatabase gamma;
  int port = 0;
  std::string origin;
  std::unique_ptr<ServiceProcess> service;

  [[nodiscard]] std::filesystem::path folder(std::string_view module) const;
  // A bearer access token of a root account, minted as the service would.
  [[nodiscard]] std::string bearer(std::string_view id) const;
  // The same for an account signed in to the module `module` (by its id),
  // its token naming `caller_module` as the client's module when given.
  [[nodiscard]] std::string bearer_in(std::string_view id, std::string_view module,
                                      std::string_view caller_module = "") const;
};

const ModuleAppWorld& module_app_world();

// One request to the world's service, with `bearer` as Authorization when
// it is not empty.
HttpAnswer app_call(std::string method, std::string target, std::string bearer,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// The first statement's value, run as root in `where`.
nlohmann::json value_of(const TestDatabase& where, std::string_view sql);

}  // namespace kavro::test
