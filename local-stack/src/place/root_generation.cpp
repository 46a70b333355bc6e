/*
 * Keeps the root's web app generation in step with the engine source and prepares what child
 * placement and later rebuilds need from it. ensure_app_operands refreshes the module trees and
 * then calls advance_root_web_app_generation, which compares commits and materializes a new
 * release only when they differ. The generation folder it returns is the one to pass to
 * publish_root_generation_source, which reads descriptor.json there and writes the derived files.
 * State lives in the placement directory, so the steps find each other's results through paths
 * built from it. Errors in preparing the toolchain are the exception to failing: they are printed
 * and recorded.
 */
#include "place/root_generation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "deployment/detail/manifest_json.hpp"
#include "deployment/engine_source.hpp"
#include "deployment/local_target.hpp"
#include "deployment/release_descriptor.hpp"
#include "fs/atomic_file_write.hpp"
#include "json/writer.hpp"
#include "module_refresh/children/child_trees.hpp"
#include "module_refresh/web_app_files.hpp"
#include "module_substrate/child_release.hpp"
#include "place/source_materializer.hpp"
#include "text/utf8.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using error::ContextError;

// Used only to word the error message; the test itself compares the repository with
// module_substrate::kFabricatedSourceRepository.
constexpr std::string_view kFabricatedHost = "fabricated.invalid";

std::expected<std::string, ContextError> read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(ContextError(fmt::format("read {}", path.string()), {std::strerror(errno)}));
  }
  std::ostringstream s;
  s << in.rdbuf();
  // Only a read error on the file counts. An empty file sets the fail bit of the string stream,
  // which is not looked at, so it comes back as an empty string and is left to the descriptor
  // parser.
  if (in.bad()) return std::unexpected(ContextError(fmt::format("read {}", path.string()), {"read failed"}));
  return std::move(s).str();
}

// `context` prefixes parse errors only; a file that cannot be read keeps the `read …` message of
// read_whole.
std::expected<deployment::ReleaseDescriptor, ContextError> read_generation_descriptor(const stdfs::path& generation,
                                                                                      std::string_view context) {
  auto bytes = read_whole(generation / "descriptor.json");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto release = deployment::read_release_descriptor(*bytes);
  if (!release) return place_failure(fmt::format("{}: {}", context, release.error().text()));
  return std::move(*release);
}

// Counts bytes, not characters, which suits commits and release ids. A 40-character commit cut to
// 9 gives its first 9, and a shorter or empty text comes back whole. The result points into
// `text`, which has to outlive it.
std::string_view first_chars(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

std::string serialize_module_source(const deployment::ModuleSource& source) {
  std::string out;
  json::CompactWriter w(out);
  deployment::detail::write_module_source(w, source);
  return out;
}

// Writes unavailable.json for `failure` in the toolchain directory.
std::expected<void, ContextError> record_toolchain_failure(const stdfs::path& dir, std::string_view failure) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(ContextError("create private Web App toolchain directory", {ec.message()}));
  struct stat st {};
  // create_directories is content with an existing link to a directory, so lstat, which does not
  // follow links, is what finds one. This has to come before chmod, which would follow the link
  // and change the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(ContextError("create private Web App toolchain directory", {std::strerror(errno)}));
  }
  if (S_ISLNK(st.st_mode)) return place_failure("Web App toolchain directory must not be a symlink");
  if (::chmod(dir.c_str(), 0700) != 0) return place_failure(std::strerror(errno));
  const auto record = dir / "unavailable.json";
  // A failing lstat, as when there is no record yet, passes. Only something that exists and is not
  // a regular file, such as a folder or a link, is refused.
  if (::lstat(record.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return place_failure("existing Web App toolchain failure record is not a regular file");
  }
  auto written = fs::write_file_atomic(dir, ".tmp", record, toolchain_failure_record_text(failure));
  if (!written) {
    // A failure to put the finished file in place gets its own context; the other kinds are passed
    // on with just their text.
    if (written.error().kind == fs::AtomicWriteFailure::Kind::kPersist) {
      return std::unexpected(ContextError("publish Web App toolchain failure record", {written.error().error.text()}));
    }
    return place_failure(written.error().error.text());
  }
  return {};
}

}  // namespace

// Only joins paths: nothing is created or checked. Callers get the same four paths whether or not
// the files exist.
PlacementPaths placement_paths(const stdfs::path& placement_dir) {
  return PlacementPaths{placement_dir / "core-spa-source.json", placement_dir / "child-generations",
                        placement_dir / kToolchainDirName / "config.json", placement_dir / "web-app-builds"};
}

stdfs::path placement_toolchain_root(const stdfs::path& placement_dir) {
  return web_app_toolchain::web_app_toolchain_root(placement_dir / kToolchainDirName);
}

// Works only on a root that already has an active generation; a first placement goes through the
// registry activation instead. The steps up to the commit comparison only read, so a failure there
// leaves the placement as it was.
std::expected<RootGenerationAdvance, ContextError> advance_root_web_app_generation(const stdfs::path& engine_source,
                                                                                   const stdfs::path& placement_dir) {
  const auto target = placement_dir / kRootPlacementDir;
  auto active = deployment::read_local_boundary(target);
  if (!active) return place_failure(fmt::format("read active root generation: {}", active.error().text()));
  if (!active->has_value()) return place_failure("root web app generation advance requires a placed root");
  const stdfs::path generation = **active;
  auto release = read_generation_descriptor(generation, "parse active root descriptor");
  if (!release) return std::unexpected(std::move(release.error()));
  auto commit = deployment::engine_source_commit(engine_source);
  if (!commit) {
    return place_failure(
        fmt::format("engine source repository commit: {}", deployment::source_payload_error_text(commit.error())));
  }
  // The commit decides, not the release id: when it matches, the call returns before the
  // materializer runs, so repeated runs on one checkout stay short.
  if (release->specification.manifest.source.commit == *commit) {
    return RootGenerationAdvance{generation, GenerationUnchanged{std::move(*commit)}};
  }
  auto prepared = run_source_materializer(engine_source, placement_toolchain_root(placement_dir));
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()).context("prepare the root release from this engine source"));
  }
  auto staged = deployment::advance_local_target(target, *prepared, deployment::kRootGenerationLimits);
  if (!staged) return place_failure(fmt::format("activate root web app generation: {}", staged.error().text()));
  // The folder follows from the prepared release id, so it is right for both outcomes: a newly
  // activated release and one that was already active under another commit.
  return RootGenerationAdvance{deployment::generation_dir(target, prepared->descriptor.release_id),
                               GenerationAdvanced{std::move(*staged)}};
}

// The steps are not one transaction. If the advance fails, the trees that the refresh has already
// changed stay changed, and the next run starts from them.
std::expected<AppOperands, ContextError> ensure_app_operands(const stdfs::path& engine_source,
                                                             const stdfs::path& module_root,
                                                             const stdfs::path& placement_dir,
                                                             module_refresh::children::RootTreeBase root_base) {
  auto refresh = module_refresh::children::refresh_module_trees(engine_source, module_root, placement_dir, root_base);
  if (!refresh) return std::unexpected(ContextError("root tree refresh", {refresh.error().text()}));
  auto advance = advance_root_web_app_generation(engine_source, placement_dir);
  if (!advance) return std::unexpected(std::move(advance.error()).context("root web app generation"));
  return AppOperands{std::move(*refresh), std::move(*advance)};
}

std::string root_generation_message(const RootGenerationAdvance& advance) {
  if (const auto* same = std::get_if<GenerationUnchanged>(&advance.how)) {
    return fmt::format("root web app generation already from engine source {}", first_chars(same->commit, 9));
  }
  // With GenerationUnchanged handled above, the variant can only hold GenerationAdvanced, so this
  // get cannot throw.
  const auto& staged = std::get<GenerationAdvanced>(advance.how).staged;
  if (const auto* unchanged = std::get_if<deployment::AdvanceUnchanged>(&staged)) {
    // The release was already active under another commit's build.
    return fmt::format("root web app generation {} already holds release {}…", unchanged->generation,
                       first_chars(unchanged->release_id, 12));
  }
  const auto& moved = std::get<deployment::AdvanceAdvanced>(staged);
  // Read back from the activated descriptor because the advance result does not carry the commit
  // to this point. If the file cannot be read or parsed, the commit stays empty and the message is
  // still produced: the activation has already happened and wording it must not fail.
  std::string commit;
  auto descriptor = read_whole(advance.generation_dir / "descriptor.json");
  if (descriptor) {
    if (auto release = deployment::read_release_descriptor(*descriptor))
      commit = release->specification.manifest.source.commit;
  }
  return fmt::format("root web app generation {} activated from engine source {} (release {}…, prior {}… kept)",
                     moved.generation, first_chars(commit, 9), first_chars(moved.release_id, 12),
                     first_chars(moved.prior_release_id, 12));
}

// Put together by hand to get the indented form. The two values go through json::append_string, so
// quotes and line feeds in an error text cannot break the document.
std::string toolchain_failure_record_text(std::string_view failure) {
  const auto record = module_refresh::toolchain_unavailable_record(failure);
  std::string out = "{\n  \"format\": ";
  json::append_string(out, record.format);
  out += ",\n  \"reason\": ";
  json::append_string(out, record.reason);
  out += "\n}";
  return out;
}

// The source file and the two folders are required, and a failure in any of them is returned. The
// toolchain comes last and is optional, so by the time it is tried the placement already has what
// child placement reads.
std::expected<PlacementPaths, ContextError> publish_root_generation_source(const stdfs::path& engine_source,
                                                                           const stdfs::path& placement_dir,
                                                                           const stdfs::path& generation_dir) {
  constexpr std::string_view kSourceContext = "write root generation source for child placement";
  auto paths = placement_paths(placement_dir);
  auto release = read_generation_descriptor(generation_dir, "root generation descriptor");
  if (!release) return std::unexpected(std::move(release.error()).context(std::string(kSourceContext)));
  // A reference into `release`, which therefore has to stay alive until the source has been
  // serialized below.
  const auto& source = release->specification.manifest.source;
  // A made-up repository must not reach core-spa-source.json, since child placement would take it
  // as the place its source comes from.
  if (source.repository == module_substrate::kFabricatedSourceRepository) {
    return std::unexpected(ContextError(fmt::format("root generation source is fabricated {}", kFabricatedHost))
                               .context(std::string(kSourceContext)));
  }
  // Child placement reads this file at any time: it is replaced whole.
  auto written = fs::write_file_atomic(placement_dir, ".tmp", paths.core_spa_source, serialize_module_source(source));
  if (!written) {
    return std::unexpected(
        ContextError(fmt::format("write {}", paths.core_spa_source.string()), {written.error().error.text()})
            .context(std::string(kSourceContext)));
  }
  std::error_code ec;
  stdfs::create_directories(paths.child_generations, ec);
  if (ec) return std::unexpected(ContextError("create child generation parent", {ec.message()}));
  stdfs::create_directories(paths.web_app_builds, ec);
  if (ec) return std::unexpected(ContextError("create web app builds directory", {ec.message()}));

  const auto toolchain_dir = placement_dir / kToolchainDirName;
  auto prepared = web_app_toolchain::prepare_web_app_toolchain(engine_source, placement_toolchain_root(placement_dir));
  if (prepared) {
    // Once the toolchain is ready an older failure record would be misleading, so it is removed.
    // Having none is the usual case, hence ENOENT is ignored, and a record that cannot be removed
    // is only reported.
    if (::unlink((toolchain_dir / "unavailable.json").c_str()) != 0 && errno != ENOENT) {
      std::fputs(
          fmt::format("stale Web App toolchain failure record was not removed: {}\n", std::strerror(errno)).c_str(),
          stderr);
    }
    return paths;
  }
  // The same text is printed and then passed on for the record, so the terminal and
  // unavailable.json name the same cause.
  const std::string message =
      fmt::format("Web App rebuild toolchain is unavailable; the installed Web App remains available: {}\n",
                  prepared.error().message());
  std::fputs(message.c_str(), stderr);
  // Failing to record the reason is printed too, and the paths are still returned: neither failure
  // undoes the placement.
  if (auto recorded = record_toolchain_failure(toolchain_dir, message); !recorded) {
    std::fputs(fmt::format("Web App toolchain failure reason was not recorded: {}\n",
                           web_app_toolchain::full_error_text(recorded.error()))
                   .c_str(),
               stderr);
  }
  return paths;
}

}  // namespace kavro::place
