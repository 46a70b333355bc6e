#pragma once
// The extension fence: the reserved area 900_extension/ of a schema folder is
// additive-only. Its files may DEFINE new objects but never re-DEFINE, ALTER
// or REMOVE a managed one, and two of them may not define the same object.
// Definitions nested in bodies or parentheses are held to the same rules. No
// switch relaxes the fence.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/ddl_head.hpp"
#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

enum class FenceReason { kRedefinesManaged, kAlters, kRemoves, kUnparsedHead, kDuplicateInExtension };

[[nodiscard]] std::string_view fence_reason_text(FenceReason reason);

struct FenceFinding {
  std::string file;  // relative to the schema folder: 900_extension/…
  std::string text;
  FenceReason reason = FenceReason::kRedefinesManaged;
  friend bool operator==(const FenceFinding&, const FenceFinding&) = default;
};

// Findings in the order made; empty when `schema_dir` is not a folder. Plain
// halts for an unreadable source or a failed walk.
[[nodiscard]] std::expected<std::vector<FenceFinding>, Halt> check_extension_fence(
    const std::filesystem::path& schema_dir);

// "DEFINE FIELD email ON user", "REMOVE TABLE audit".
[[nodiscard]] std::string fence_head_text(DdlVerb verb, const DdlHead& head);

[[nodiscard]] std::string render_fence_halt(const std::vector<FenceFinding>& findings);

}  // namespace kavro::schema_guard
