#pragma once
// The database front shared by every test of one test program: started once
// on a free loopback port with memory storage, signed in as root. Each test
// takes a namespace and database of its own from fresh_database().

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavro::test {

struct DbFrontInfo {
  int port = 0;
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string user;      // root user
  std::string pass;
};

// The running front; starts it on first use. Fails the test program (throws)
// when the front does not come up.
const DbFrontInfo& db_front();

// Stops the shared front (called by the test main at exit).
void stop_db_front();

// Path of the front's launcher script in the checkout.
std::filesystem::path db_front_launcher();

struct TestDatabase {
  std::string ns;
  std::string db;
};

// A namespace and database no other test uses, created on the front.
TestDatabase fresh_database();

// Runs SurrealQL as root through POST /sql in `where` and returns the
// statement array; throws when the request itself fails.
nlohmann::json root_sql(const TestDatabase& where, std::string_view sql);

}  // namespace kavro::test
