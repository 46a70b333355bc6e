// Test programs made to go wrong after starting the test front and the
// service: the launcher's test (left_running_test.cpp) runs them under ctest
// and then looks for what they left. Each writes the pids of the front and
// the service to VICTIM_STARTED/cpp once both run (and the folders it made
// to cpp.dirs), then fails and dies by a signal (after the gate VICTIM_GATE
// opens), or runs past its time-out.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::left_running {
namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

struct Started {
  test::TempDir dir;
  std::unique_ptr<test::ServiceProcess> service;
};

std::unique_ptr<Started> start_front_and_service() {
  auto started = std::make_unique<Started>();
  const int port = test::free_port();
  started->service = std::make_unique<test::ServiceProcess>(
      KAVRO_MCP_PROGRAM, std::vector<std::string>{},
      test::service_env(started->dir.path(), port, test::fresh_database()), started->dir.path().string());
  if (!started->service->wait_for("KAVRO MCP OAuth SSE server started")) {
    throw std::runtime_error("the service did not start:\n" + started->service->output());
  }
  const std::filesystem::path said = setting("VICTIM_STARTED");
  // The folders this program will not live to remove, for the test to.
  std::ofstream(said / "cpp.dirs") << started->dir.path().string() << "\n"
                                   << test::db_front_log().parent_path().string() << "\n";
  {
    std::ofstream out(said / "cpp.part");
    out << "front " << test::db_front_pid() << "\nservice " << started->service->pid() << "\n";
  }
  std::filesystem::rename(said / "cpp.part", said / "cpp");
  return started;
}

TEST(Victim, FailsAndEndsBySignal) {
  const auto started = start_front_and_service();
  // Blocks until the test of the launcher opens the gate.
  const int gate = ::open(setting("VICTIM_GATE").c_str(), O_RDONLY | O_CLOEXEC);
  char byte = 0;
  (void)::read(gate, &byte, 1);
  ADD_FAILURE() << "made to fail";
  // As a crash of a failing test ends it: no destructor runs.
  std::abort();
}

TEST(Victim, RunsPastItsTimeOut) {
  const auto started = start_front_and_service();
  for (;;) ::pause();
}

}  // namespace
}  // namespace kavro::left_running
