#pragma once
// A program known by its pid and the moment it started (clock ticks after
// boot, from /proc/PID/stat). On a busy machine the kernel hands an ended
// program's pid to a new process within minutes, so a pid read from a file,
// or kept after the program may have been reaped, cannot tell alone that
// the program still runs: its start, read while the number was surely its
// own, can.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::test {

struct KnownProgram {
  std::string name;
  int pid = 0;
  std::string since;  // empty when it was not known
  bool operator==(const KnownProgram&) const = default;
};

// The state, parent and start of the process `pid` from /proc, or empty
// ones when there is no such process.
struct ProcessStat {
  std::string state;
  int parent = 0;
  std::string since;
};
ProcessStat process_stat(int pid);

// `pid` as a program its parent `parent` started, read while the parent has
// not reaped it (its number is its own until then); no start otherwise.
KnownProgram child_program(const std::string& name, int parent, int pid);

// Sends `signal` to `program` if its pid is still that program's; false
// when it is not. The start is read once a pidfd holds the process that has
// the number, so the signal reaches that process, and only if it is the one
// that started then.
bool signal_program(const KnownProgram& program, int signal);

// Empty when `program` has ended (a zombie still counts as running: nobody
// waited for it); otherwise what it is now.
std::string still_running(const KnownProgram& program);
// Whether `program` runs still: its pid is its own and it has not ended (a
// zombie has).
bool alive(const KnownProgram& program);

// A shell word that expands to the start of process `pid` (a shell
// expression: `$$`, `$!`; a program whose name holds no space), for a
// script that writes a process it started, while it surely runs, as
// `echo $! <word> > file`.
std::string shell_start_of(std::string_view pid);
// The program a script wrote to `file` that way, called `name`; pid 0 while
// the file names none.
KnownProgram program_on_file(const std::filesystem::path& file, std::string name);

}  // namespace kavro::test
