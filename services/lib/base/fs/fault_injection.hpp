#pragma once
// Test-only fault injection for the file layer. A hook sees every mutating
// or syncing step before it runs and may make it fail with an errno, so tests
// can prove that a failure (or a crash) at any step leaves a consistent tree.
// Production code never installs a hook.

#include <functional>
#include <string_view>

namespace kavro::fs {

enum class Op {
  kOpenDirectory,
  kMakeDirectory,
  kChangeMode,
  kCreateFile,
  kWrite,
  kSyncFile,
  kSyncDirectory,
  kRename,
  kOpenFile,
  kRead,
  kRemove,
};

// Returns 0 to let the step run, or an errno to fail it with.
using FaultHook = std::function<int(Op op, std::string_view name)>;

// Installs `hook` for the whole process (empty to remove). Not thread-safe:
// tests install it before the operation under test and remove it after.
void set_fault_hook(FaultHook hook);

namespace detail {
// 0, or the errno the installed hook wants this step to fail with.
[[nodiscard]] int injected_fault(Op op, std::string_view name);
}  // namespace detail

}  // namespace kavro::fs
