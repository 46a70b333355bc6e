/*
 * Runs the static schema checks one after another and returns the first halt. The folder is proved
 * readable and the sources free of unclear readings before the checks that interpret them run. The
 * kernel contract is handled twice: an early probe decides whether it is required and present, and
 * the last step compares its content with the schema. Apart from the contract path's optional
 * result, no state passes between steps; they take the schema folder, or its parent for seeds, and
 * read the files themselves.
 */
#include "schema_guard/schema_guard.hpp"

#include <optional>

#include <fmt/format.h>

#include "schema_guard/admin_override.hpp"
#include "schema_guard/comment_rule.hpp"
#include "schema_guard/database_authority.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/extension_fence.hpp"
#include "schema_guard/kernel_contract_satisfied.hpp"
#include "schema_guard/secret_literals.hpp"
#include "schema_guard/seed_check.hpp"
#include "schema_guard/source_walk.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// Returning the bare unexpected lets the same helper serve functions with different success types,
// such as GuardResult and the optional path of the probe.
std::unexpected<Halt> halt(std::string message) { return std::unexpected(Halt::plain(std::move(message))); }

GuardResult check_schema_folder(const stdfs::path& schema_dir) {
  std::error_code ec;
  const auto status = stdfs::status(schema_dir, ec);
  // A path that does not exist can show up as a not-found status, an error code, or both. All of
  // these are reported as missing; other errors, such as denied permission, are reported as
  // unreadable.
  if (ec || !stdfs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return halt(
          fmt::format("schema apply: the schema directory is missing ({}). {}", schema_dir.string(), kApplyStopped));
    }
    return halt(fmt::format("schema apply: the schema directory could not be read ({}: {}). {}", schema_dir.string(),
                            IoError::from(ec).text(), kApplyStopped));
  }
  if (!stdfs::is_directory(status)) {
    return halt(
        fmt::format("schema apply: the schema path is not a directory ({}). {}", schema_dir.string(), kApplyStopped));
  }
  // The iterator is opened just to learn whether the folder can be listed; its entries are not
  // used.
  stdfs::directory_iterator listing(schema_dir, ec);
  if (ec) {
    return halt(fmt::format("schema apply: the schema directory could not be read ({}: {}). {}", schema_dir.string(),
                            IoError::from(ec).text(), kApplyStopped));
  }
  return {};
}

// The access name must be exactly "user", while the ON target matches in any letter case. Heads
// come from parse_ddl_heads(), so a definition nested in a function body does not trigger the
// requirement.
bool defines_user_access_on_database(std::string_view text) {
  for (const auto& h : parse_ddl_heads(text)) {
    if (h.parsed && h.verb == DdlVerb::kDefine && h.kind == "access" && h.name == "user" && h.table &&
        detail::iequals(*h.table, "database")) {
      return true;
    }
  }
  return false;
}

// Step 3: whether the managed schema requires the kernel contract, and if so
// that the contract file is there. Returns the contract path when required.
std::expected<std::optional<stdfs::path>, Halt> probe_kernel_contract(const stdfs::path& schema_dir) {
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(schema_dir, files); !walked) return std::unexpected(walked.error());
  // One matching file settles the question, so the loop stops there. Extension files are skipped
  // and cannot make the contract required.
  bool required = false;
  for (const auto& file : files) {
    if (is_extension_area_path(relative_display(file, schema_dir))) continue;
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(read_source_halt(file, text.error()));
    if (defines_user_access_on_database(*text)) {
      required = true;
      break;
    }
  }
  // An empty optional means that no contract is needed, which is a success and not a halt.
  if (!required) return std::nullopt;
  const auto database_dir = parent_folder(schema_dir);
  if (!database_dir) {
    return halt(fmt::format(
        "schema apply: the kernel contract is missing (the schema directory has no database parent). The schema "
        "defines access `user` on DATABASE. {}",
        kApplyStopped));
  }
  const stdfs::path contract = *database_dir / kKernelContractFileName;
  std::error_code ec;
  const auto status = stdfs::status(contract, ec);
  if (ec || !stdfs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return halt(fmt::format(
          "schema apply: the kernel contract is missing ({}). The schema defines access `user` on DATABASE. {}",
          contract.string(), kApplyStopped));
    }
    return halt(fmt::format("schema apply: the kernel contract could not be read ({}: {}). {}", contract.string(),
                            IoError::from(ec).text(), kApplyStopped));
  }
  if (!stdfs::is_regular_file(status)) {
    return halt(
        fmt::format("schema apply: the kernel contract is not a file ({}). {}", contract.string(), kApplyStopped));
  }
  // The bytes are thrown away. Reading them here makes an unreadable contract halt before the
  // later checks, while its content is judged in check_kernel_contract_step().
  if (auto bytes = read_file_bytes(contract); !bytes) {
    return halt(fmt::format("schema apply: the kernel contract could not be read ({}: {}). {}", contract.string(),
                            bytes.error().text(), kApplyStopped));
  }
  return contract;
}

// Derives the contract path again and reads it as UTF-8 text, so a file that was readable in the
// probe can still halt here. The message from the contract check is passed on unchanged.
GuardResult check_kernel_contract_step(const stdfs::path& schema_dir) {
  const auto database_dir = parent_folder(schema_dir);
  if (!database_dir) {
    return halt(
        fmt::format("schema apply: the kernel contract is missing (the schema directory has no database parent). {}",
                    kApplyStopped));
  }
  const stdfs::path contract = *database_dir / kKernelContractFileName;
  auto text = read_utf8_file(contract);
  if (!text) return halt(fmt::format("could not read kernel contract {}: {}", contract.string(), text.error().text()));
  if (auto ok = check_kernel_contract_satisfied(*text, schema_dir); !ok) return halt(ok.error());
  return {};
}

}  // namespace

// Fence findings halt with their own code, while errors from either check are passed through as
// they come. The override markers are not looked at while the fence has findings.
GuardResult check_extension_and_admin_areas(const stdfs::path& schema_dir) {
  auto findings = check_extension_fence(schema_dir);
  if (!findings) return std::unexpected(findings.error());
  if (!findings->empty()) {
    return std::unexpected(Halt::coded(kExtensionAreaHaltCode, render_fence_halt(*findings)));
  }
  auto overrides = check_admin_override_markers(schema_dir);
  if (!overrides) return std::unexpected(overrides.error());
  return {};
}

GuardResult check_schema_sources(const stdfs::path& schema_dir) {
  if (auto r = check_schema_folder(schema_dir); !r) return r;

  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(schema_dir, files); !walked) return walked;
  // Sorting makes the reported file the same on each run when several would halt.
  sort_path_order(files);
  for (const auto& file : files) {
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(read_source_halt(file, text.error()));
    // The shown path has a fixed front, whatever the folder is called on disk: tables/a.surql
    // becomes database/schema/tables/a.surql.
    const std::string display = "database/schema/" + relative_display(file, schema_dir);
    if (auto clear = refuse_unclear_reading(*text, display); !clear) return clear;
  }

  // Probing here means a missing contract is reported before any secret, comment or fence finding.
  // The result is kept for the last step.
  auto contract = probe_kernel_contract(schema_dir);
  if (!contract) return std::unexpected(contract.error());

  if (auto r = check_secret_literals(schema_dir); !r) return r;
  if (auto r = check_schema_removals(schema_dir); !r) return r;
  if (auto r = check_schema_comments(schema_dir); !r) return r;
  if (auto r = check_admin_sources(schema_dir); !r) return r;
  if (auto r = check_extension_and_admin_areas(schema_dir); !r) return r;
  if (auto r = check_database_authority(schema_dir); !r) return r;
  // A schema folder without a parent has no place for seeds, so that check is skipped rather than
  // halted.
  if (const auto database_dir = parent_folder(schema_dir)) {
    if (auto r = check_seed_has_no_ddl(*database_dir); !r) return r;
  }
  // This tests the optional inside the result; the error case has already returned above.
  if (*contract) {
    if (auto r = check_kernel_contract_step(schema_dir); !r) return r;
  }
  return {};
}

}  // namespace kavro::schema_guard
