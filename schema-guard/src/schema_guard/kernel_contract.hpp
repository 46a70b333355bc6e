#pragma once
// The kernel contract file (kernel-contract.json, format
// "kavro.kernel-schema/v1"): which accesses, buckets, tables and typed fields
// the programs rely on. check_kernel_contract() reads it strictly and proves
// it keeps every object version 1 demands; it stops at the first fault.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_guard {

inline constexpr std::string_view kKernelSchemaFormat = "kavro.kernel-schema/v1";

struct KernelRecordRefresh {
  std::string entry;
  std::string grant_duration;
  std::string token_duration;
  std::string session_duration;
};

struct KernelAccess {
  std::string name;
  std::string scope;  // "NAMESPACE", "DATABASE" or "ROOT"
  std::optional<KernelRecordRefresh> record_refresh;
};

struct KernelField {
  std::string name;
  std::optional<std::string> type;
};

struct KernelTable {
  std::string name;
  std::vector<KernelField> fields;
};

struct KernelContract {
  std::string format;
  std::vector<KernelAccess> accesses;
  std::vector<std::string> buckets;
  std::vector<KernelTable> tables;
};

// The parsed contract, or the one message of its first fault.
[[nodiscard]] std::expected<KernelContract, std::string> check_kernel_contract(std::string_view text);

// kind is "access", "bucket", "table" or "field"; the name must match [_a-z][_a-z0-9]*.
[[nodiscard]] std::expected<void, std::string> check_kernel_name(std::string_view kind, std::string_view name);

}  // namespace kavro::schema_guard
