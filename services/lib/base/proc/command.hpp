#pragma once
// What to run as a child process: program, arguments and the child's whole
// environment. Children never see the parent's environment unless a caller
// copies named variables across with inherit().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::proc {

using Environment = std::vector<std::pair<std::string, std::string>>;

// What a run does with the bytes of an output stream past its cap.
enum class Overflow {
  kDropRest,  // keep the first cap bytes; read and drop the rest
  kKeepTail,  // keep the last cap bytes (the end of a diagnostics stream tells most)
  kFailRun,   // the stream may hold at most cap bytes: one more kills the run
};

struct StreamLimit {
  std::size_t cap = 0;
  Overflow overflow = Overflow::kDropRest;
};

// Limits the child puts on itself just before exec (setrlimit, soft and
// hard alike); one that cannot be set fails the spawn.
struct ChildLimits {
  std::optional<std::uint64_t> address_space;  // bytes
  bool no_core = false;                        // no core files at all
  // Bytes any one file the child writes may reach; a write past it fails
  // (the child gets SIGXFSZ, which ends it unless caught). Pipes are exempt.
  std::optional<std::uint64_t> file_size;
  // Bytes of private writable memory (data, heap and anonymous mappings):
  // what a runtime that reserves large address ranges up front actually
  // uses (RLIMIT_DATA).
  std::optional<std::uint64_t> data_size;
  // cgroup.procs files of control groups the child moves itself into (a
  // proc::ControlGroup's), so it and all it starts count against their
  // bounds from its first instruction on.
  std::vector<std::string> control_groups;
};

struct Command {
  // A path, or a bare name looked up in the child's PATH.
  std::string program;
  std::vector<std::string> args;
  Environment env;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;
  // The child and its process group are killed when this runs out.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Bytes kept per output stream; the rest is read and dropped so the child
  // never blocks on a full pipe.
  std::size_t output_cap = 1 << 20;
  // Per-stream limits in place of output_cap and kDropRest.
  std::optional<StreamLimit> out_limit;
  std::optional<StreamLimit> err_limit;
  ChildLimits limits;
};

// Copies the named variables that are set in this process into `env`
// (replacing same-named entries already there).
void inherit(Environment& env, std::initializer_list<std::string_view> names);

// Sets or replaces one variable.
void set_env(Environment& env, std::string_view name, std::string_view value);

// The value of `name` in `env`, if present.
[[nodiscard]] std::optional<std::string_view> get_env(const Environment& env, std::string_view name);

// The environment every child starts from: PATH, LANG=C.UTF-8 and TZ=UTC.
[[nodiscard]] Environment base_environment();

}  // namespace kavro::proc
