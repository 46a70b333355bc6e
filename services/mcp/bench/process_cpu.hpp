#pragma once
// The CPU a process has used so far, all its threads counted, for the
// benches' figures of what a call costs the service and the database front.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::bench {

// User and system seconds of process `pid` (from /proc/<pid>/stat, in
// clock ticks); throws when the process is gone.
inline double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it may not.
  const auto end = line.rfind(") ");
  if (end == std::string::npos) throw std::runtime_error("no /proc stat for process " + std::to_string(pid));
  std::istringstream rest(line.substr(end + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  if (fields.size() < 13) throw std::runtime_error("short /proc stat for process " + std::to_string(pid));
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kavro::bench
