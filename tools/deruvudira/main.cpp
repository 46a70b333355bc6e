// deruvudira: the project's schema-sync tool. Parses the command line, reads
// the password from SURREALDB_PASSWORD and the project file from the working
// directory, and runs the subcommand.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deruvudira/project_config.hpp"
#include "deruvudira/sync_options.hpp"
#include "deruvudira/sync_runner.hpp"
#include "proc/broken_pipes.hpp"

int main(int argc, char** argv) {
  // Called before any output or socket work starts.
  kavro::proc::ignore_broken_pipes();
  using namespace kavro::deruvudira;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_sync_options(args);
  if (!options) {
    std::cerr << "error: " << options.error() << "\n" << kUsage;
    // Status 2 marks a run that ends before a connection is tried: bad options, no password or an
    // unusable project file. run_subcommand itself yields 0 or 1.
    return 2;
  }
  // Version and help are answered before the password and project file are looked up, so they work
  // outside a project.
  if (options->command == SyncOptions::Command::kVersion) {
    std::cout << kVersionLine << "\n";
    return 0;
  }
  if (options->command == SyncOptions::Command::kHelp) {
    std::cout << kUsage;
    return 0;
  }
  const char* password = std::getenv("SURREALDB_PASSWORD");
  if (password == nullptr) {
    std::cerr << "error: SURREALDB_PASSWORD is not set\n";
    return 2;
  }
  const auto project_dir = std::filesystem::current_path();
  auto config = load_project_config(project_dir);
  if (!config) {
    std::cerr << "error: " << config.error() << "\n";
    return 2;
  }
  boost::asio::io_context io;
  // This value stands if the coroutine ends by an exception, since `detached` discards it. The
  // lambda may capture locals by reference because io.run() returns only once the work is done.
  int status = 1;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        status = co_await run_subcommand(*options, *config, project_dir, password, std::cout, std::cerr);
      },
      boost::asio::detached);
  io.run();
  std::cout.flush();
  return status;
}
