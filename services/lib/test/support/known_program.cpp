/*
 * Reads /proc/PID/stat and compares the start time there with the one kept in a KnownProgram.
 * process_stat does the parsing for the others and gives an empty start for a vanished process or
 * a line it cannot read. Two empty starts would look equal, so the functions that compare them
 * first return on an empty since.
 */
#include "known_program.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kavro::test {

ProcessStat process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The program name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  ProcessStat out;
  std::string field;
  fields >> out.state >> out.parent;
  // State and parent are fields 3 and 4; reading 5 to 22 leaves the last, the start time, in
  // field.
  for (int i = 5; i <= 22; ++i) fields >> field;
  if (!fields) return {};
  out.since = field;
  return out;
}

KnownProgram child_program(const std::string& name, int parent, int pid) {
  const auto stat = process_stat(pid);
  return {name, pid, stat.parent == parent ? stat.since : std::string()};
}

bool signal_program(const KnownProgram& program, int signal) {
  if (program.pid <= 0 || program.since.empty()) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, program.pid, 0));
  if (fd < 0) return false;
  const bool sent =
      process_stat(program.pid).since == program.since && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

std::string still_running(const KnownProgram& program) {
  if (program.since.empty()) return {};
  const auto stat = process_stat(program.pid);
  if (stat.since != program.since) return {};
  return program.name + " (pid " + std::to_string(program.pid) + ", state " + stat.state + ") still runs";
}

bool alive(const KnownProgram& program) {
  if (program.since.empty()) return false;
  const auto stat = process_stat(program.pid);
  return stat.since == program.since && stat.state != "Z";
}

std::string shell_start_of(std::string_view pid) {
  return "$(/usr/bin/cut -d' ' -f22 /proc/" + std::string(pid) + "/stat)";
}

KnownProgram program_on_file(const std::filesystem::path& file, std::string name) {
  KnownProgram program{std::move(name)};
  std::ifstream(file) >> program.pid >> program.since;
  return program;
}

}  // namespace kavro::test
