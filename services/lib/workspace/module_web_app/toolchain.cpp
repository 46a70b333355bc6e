/*
 * Reads the record naming the host's build tools and turns a missing or bad one into an error
 * text. load_web_app_toolchain takes the path from the environment, and load_toolchain_record
 * reads it through read_bounded_artifact and the strict parser. If the record does not exist, the
 * reason is looked up in unavailable.json beside it. Nothing is cached, so a later call sees a
 * changed record.
 */
#include "module_web_app/toolchain.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kavro::module_web_app {
namespace {

// The string members of an object with exactly `names`, in that order.
std::optional<std::vector<std::string>> exact_string_record(std::string_view bytes,
                                                            std::initializer_list<std::string_view> names) {
  auto value = json::read(bytes);
  if (!value) return std::nullopt;
  json::RecordShape shape{.expecting = "struct", .fields = {}};
  for (auto name : names) shape.fields.push_back(json::FieldSpec{name, true});
  auto fields = json::match_record(*value, shape);
  if (!fields || !value->is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value* field : *fields) {
    if (field == nullptr || !field->is_string()) return std::nullopt;
    out.push_back(field->as_string());
  }
  return out;
}

}  // namespace

std::optional<BuildToolchain> parse_build_toolchain(std::string_view bytes) {
  auto f = exact_string_record(bytes, {"format", "bwrap", "node", "pnpm_dir", "store"});
  if (!f) return std::nullopt;
  // The indexes follow the name list above, so a name added or moved there must be matched here
  // and in the struct's member order.
  return BuildToolchain{(*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4]};
}

std::optional<ToolchainUnavailable> parse_toolchain_unavailable(std::string_view bytes) {
  auto f = exact_string_record(bytes, {"format", "reason"});
  if (!f) return std::nullopt;
  return ToolchainUnavailable{(*f)[0], (*f)[1]};
}

std::string write_build_toolchain(const BuildToolchain& toolchain) {
  return json::write_compact(json::Value::object({
      json::Member{"format", json::Value::string(toolchain.format)},
      json::Member{"bwrap", json::Value::string(toolchain.bwrap)},
      json::Member{"node", json::Value::string(toolchain.node)},
      json::Member{"pnpm_dir", json::Value::string(toolchain.pnpm_dir)},
      json::Member{"store", json::Value::string(toolchain.store)},
  }));
}

// `reason` is placed before a full stop, so pass it without one: "x" gives "build_web_app:
// toolchain_unavailable: x. This is a host prerequisite" and so on.
std::string toolchain_unavailable_error(std::string_view reason, std::string_view web_app_path) {
  return "build_web_app: toolchain_unavailable: " + std::string(reason) +
         ". This is a host prerequisite, not this module's source; the previously activated Web App at " +
         std::string(web_app_path) +
         " remains served. Recovery: correct the recorded prerequisite, then restart the local stack so it can "
         "prepare the toolchain at startup.";
}

std::optional<std::string> read_bounded_artifact(const std::filesystem::path& path, std::uint64_t limit) {
  // A path ending in a slash has no file name and is refused here.
  if (!path.has_filename()) return std::nullopt;
  // Every directory on the way is opened without following a link.
  auto parent = fs::open_path_nofollow(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (!parent) return std::nullopt;
  // Opened relative to the parent handle, so renaming a directory on the way cannot redirect this
  // step.
  auto file = fs::open_for_read_at(*parent, path.filename().native());
  if (!file) return std::nullopt;
  auto st = fs::status(*file);
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 || static_cast<std::uint64_t>(st->st_size) > limit) {
    return std::nullopt;
  }
  // The file may grow after the status call. With a limit of 8192 up to 8193 bytes are asked for,
  // and getting all 8193 means it is over.
  auto bytes = fs::read_up_to(*file, limit + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

std::expected<BuildToolchain, std::string> load_toolchain_record(const std::filesystem::path& path,
                                                                 std::string_view web_app_path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link counts as present and is refused by the
  // bounded read instead of being reported as never prepared. Errors other than ENOENT, such as a
  // denied folder, also count as present.
  const bool absent = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (!absent) {
    auto bytes = read_bounded_artifact(path, kToolchainRecordLimit);
    if (!bytes) {
      return std::unexpected(toolchain_unavailable_error(
          "this host's Web App toolchain configuration is not a readable ordinary file", web_app_path));
    }
    auto record = parse_build_toolchain(*bytes);
    if (!record) {
      return std::unexpected(
          toolchain_unavailable_error("this host's Web App toolchain configuration is invalid", web_app_path));
    }
    return std::move(*record);
  }
  std::string reason = "this host's Web App toolchain was never prepared and recorded no reason";
  if (path.has_parent_path()) {
    auto bytes = read_bounded_artifact(path.parent_path() / "unavailable.json", kToolchainUnavailableLimit);
    auto failure = bytes ? parse_toolchain_unavailable(*bytes) : std::nullopt;
    // The failure note replaces the general reason just when its format matches and it says
    // something; otherwise the text set above stands, so a damaged note does not become an error
    // of its own.
    if (failure && failure->format == kToolchainUnavailableFormat && !failure->reason.empty()) {
      reason = "Web App toolchain preparation failed at host startup: " + failure->reason;
    }
  }
  return std::unexpected(toolchain_unavailable_error(reason, web_app_path));
}

std::expected<BuildToolchain, std::string> load_web_app_toolchain(std::string_view tool) {
  // A path of bytes: it need not be valid Unicode.
  const char* value = std::getenv("KAVRO_WEB_APP_TOOLCHAIN");
  if (value == nullptr) {
    return std::unexpected(std::string(tool) +
                           ": toolchain_unavailable: this host's launcher supplied no Web App toolchain path");
  }
  // "/" fills the Web App path in the error text, which then speaks of the Web App at /.
  return load_toolchain_record(std::filesystem::path(value), "/");
}

}  // namespace kavro::module_web_app
