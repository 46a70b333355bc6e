#pragma once
// What the local tool sandboxes share: finding the bubblewrap launcher, the
// limits every sandboxed program runs under, and the checks of the host
// files bound into a sandbox (absolute, of the right kind after following
// links, canonical, so what is bound is exactly what was checked).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "proc/command.hpp"

namespace kavro::local_tools {

inline constexpr std::uint64_t kSandboxAddressSpace = 536870912;  // 512 MiB

// The launcher: BWRAP_BINARY when it is set (a value that is not UTF-8
// counts as unset) and names a regular file by an absolute path, with no
// search then; otherwise the first absolute PATH entry holding a regular
// file `bwrap`. Canonical; nothing when none qualifies.
[[nodiscard]] std::optional<std::filesystem::path> find_bwrap_launcher();

// The address space (512 MiB) and no core files, set in the child before exec.
[[nodiscard]] proc::ChildLimits sandbox_resource_limits();

// A non-empty absolute path naming a regular file (links followed), canonical.
[[nodiscard]] std::optional<std::filesystem::path> trusted_tool_file(const std::filesystem::path& path);

// An absolute path naming a directory (links followed), canonical.
[[nodiscard]] std::optional<std::filesystem::path> trusted_tool_dir(const std::filesystem::path& path);

// True when `path` is a regular file (links followed).
[[nodiscard]] bool is_host_file(const std::filesystem::path& path);

// The scratch a document tool works in: a /tmp of `tmp_bytes` as its home
// and working folder, the system mounts with the root read-only (the tools
// parse untrusted files and write only there and to a bound /out), and
// the UTF-8 locale.
void push_tool_scratch(proc::Command& command, std::string_view tmp_bytes);

}  // namespace kavro::local_tools
