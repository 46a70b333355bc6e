/*
 * Builds a module's Web App into an activated generation, and lists or changes the npm packages
 * its source names. Both entry points first ask the database whether the caller administers the
 * module, and hand failures back as text in std::expected. A build takes the module's lock,
 * gathers source, merges pack libraries, stages, fetches packages, runs the sandboxed build and
 * checks its output. It activates only after that check has passed and the administrator question
 * has been asked again. The package change writes the manifest and lock file to the repository and
 * leaves building to a separate call.
 */
#include "web_app_tools/web_app_tools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "config/public_origin.hpp"
#include "crypto/random_uuid.hpp"
#include "limit_settings/session_settings.hpp"
#include "module/repo_target.hpp"
#include "module_tools/module_secrets.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/output_limits.hpp"
#include "module_web_app/pack_screens.hpp"
#include "module_web_app/pack_snapshot.hpp"
#include "module_web_app/package_change.hpp"
#include "module_web_app/package_checks.hpp"
#include "module_web_app/package_fetch.hpp"
#include "module_web_app/sandbox_build.hpp"
#include "module_web_app/scratch_folder.hpp"
#include "module_web_app/source_capture.hpp"
#include "module_web_app/toolchain.hpp"
#include "module_web_app/web_app_pin.hpp"
#include "repo/bound_write.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::web_app_tools {
namespace {

namespace stdfs = std::filesystem;
namespace mwa = module_web_app;
using njson = nlohmann::json;

constexpr std::string_view kBuildTool = "build_web_app";
constexpr std::string_view kPackagesTool = "web_app_packages";
// 32 x 1024 x 1024. Both tools pass it as the last argument of resolve_package_change, so changing
// it affects package edits as well as pack libraries.
constexpr std::uint64_t kPackLibraryFileLimit = 33554432;

// The module build directory's build.lock, held exclusively for one build.
class BuildLock {
 public:
  explicit BuildLock(int fd) : fd_(fd) {}
  // The moved-from object is left with -1, so just one destructor closes the descriptor. Without
  // this, returning the lock through std::expected could close it early and let a second build in.
  BuildLock(BuildLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  ~BuildLock() {
    // Closing the descriptor is what gives up the flock. The build.lock file itself stays on disk;
    // its existence does not mean a build is running.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Expects the module directory to exist already. O_NOFOLLOW makes the open fail if build.lock is a
// symbolic link, and O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started
// later by exec.
std::expected<BuildLock, std::string> take_build_lock(const stdfs::path& module_build_dir) {
  const auto path = module_build_dir / "build.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("build_web_app: cannot open module build lock"));
  // Wrapped before flock is tried, so the refusal below also closes the descriptor.
  BuildLock lock(fd);
  // LOCK_NB turns a held lock into an immediate refusal; without it this call would block the
  // calling thread until the other build ended.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        std::string("build_web_app: busy: a build for this module is already running; no second build was started"));
  }
  return lock;
}

// Cuts the hex digits into the usual 8-4-4-4-12 groups, which start at offsets 0, 8, 12, 16 and
// 20. The last group takes whatever remains, 12 digits of 32.
std::string hyphenated_uuid() {
  const std::string hex = crypto::random_uuid_v4_hex();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Only an unset variable gives nullopt; one set to empty text counts as present. The value is
// copied, so later changes to the environment do not reach the result.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Removes the prefix repeatedly, so "build_web_app: build_web_app: no index" becomes "no index".
// Used on text that web_app_build_failed_error is about to prefix again.
std::string strip_build_prefixes(std::string text) {
  constexpr std::string_view prefix = "build_web_app: ";
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// What the build gathers before it stages: the final source and the
// optional pack libraries, read on the blocking pool.
struct Gathered {
  mwa::WebAppFiles source;
  std::vector<std::string> libraries;
};

// Runs on the blocking pool, so it takes the repository target and path as plain values and never
// touches the session. Its errors are finished messages that build_web_app returns unchanged.
std::expected<Gathered, std::string> gather_source(const module::RepoTarget& target, const std::string& path) {
  const auto root = module::repo_target_disk_path(target);
  auto pin = mwa::read_web_app_pin(root);
  if (!pin) return std::unexpected(web_app_build_failed_error(pin.error(), path));
  Gathered out;
  // The outer test above is for a pin that could not be read; an empty inner value means no pin,
  // and then the module's own source is captured. A pin replaces that source entirely rather than
  // being merged with it.
  if (!*pin) {
    auto captured = mwa::capture_web_app_source(target);
    if (!captured)
      return std::unexpected(fmt::format("build_web_app: source_unavailable: {}", captured.error().text()));
    out.source = std::move(*captured);
  } else {
    auto fetched = mwa::fetch_pinned_web_app(**pin);
    if (!fetched) return std::unexpected(web_app_build_failed_error(fetched.error(), path));
    out.source = std::move(*fetched);
  }
  // Works on the gathered source in place, so it must follow both branches above and applies to
  // pinned and captured source alike.
  if (auto screens = mwa::apply_pack_screens(root, out.source); !screens) {
    return std::unexpected(std::move(screens.error()));
  }
  auto packs = mwa::installed_packs_snapshot(root);
  if (!packs) return std::unexpected(mwa::stays_in_place_error("pack: " + packs.error()));
  for (const auto& record : *packs) {
    if (!record.web) continue;
    for (const auto& spec : record.web->packages) {
      // Duplicates are matched by exact text: "a@1", "a@1", "a@2" leaves "a@1" and "a@2" for the
      // resolver. A spec already in the list has passed the check below, so skipping it here loses
      // nothing.
      if (std::find(out.libraries.begin(), out.libraries.end(), spec) != out.libraries.end()) continue;
      if (!mwa::is_valid_npm_package_spec(spec, true)) {
        return std::unexpected(mwa::stays_in_place_error(fmt::format(
            "pack {} names '{}', which is not an npm package name with an optional range", record.id, spec)));
      }
      out.libraries.push_back(spec);
    }
  }
  return out;
}

// Flattens the two layers of a pool result: the outer error means the task itself failed and gets
// the tool prefix here, while the inner result, value or error, passes through as it is.
template <class T>
std::expected<T, std::string> from_pool(std::expected<std::expected<T, std::string>, async::TaskFailure> ran) {
  if (!ran) return std::unexpected(fmt::format("build_web_app: {}", ran.error().text));
  return std::move(*ran);
}

}  // namespace

// Decides by one query in the caller's session instead of trusting what was known at admission,
// which is why a long operation can call it again. The tool name only prefixes the messages.
boost::asio::awaitable<std::expected<void, std::string>> require_module_administrator(request::RequestSession& session,
                                                                                      std::string_view tool) {
  // The signed-in record must be the session's principal and meet the administrator condition, and
  // the namespace and database must match. A record with no module_incarnation is accepted; one
  // that has it must match this incarnation, so an account bound to an earlier one fails. Session
  // values are bound as parameters; only the fixed condition is put into the text.
  const std::string statement = fmt::format(
      "RETURN $auth != NONE AND $auth.id = fn::record_from_text($subject) AND {} AND ($auth.module_incarnation = NONE "
      "OR "
      "$auth.module_incarnation = <uuid>$incarnation) AND session::ns() = $namespace AND session::db() = $database;",
      module_tools::kModuleAdminCondition);
  request::Bindings bindings;
  bindings.emplace_back("subject", json::Value::string(session.principal));
  bindings.emplace_back("incarnation", json::Value::string(session.incarnation));
  bindings.emplace_back("namespace", json::Value::string(session.ns));
  bindings.emplace_back("database", json::Value::string(session.database));
  auto asked = request::request_query(session, statement, bindings);
  auto answer = co_await std::move(asked);
  // A failed query is never read as a refusal of rights: it returns either the statement's own
  // answer text or authority_unavailable.
  if (!answer) {
    if (auto text = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(
        fmt::format("{}: authority_unavailable: cannot verify the admitted module administrator", tool));
  }
  // Only a boolean true admits. False, or an answer of another type, falls through to
  // administrator_required.
  if (answer->is_bool() && answer->as_bool()) co_return std::expected<void, std::string>{};
  co_return std::unexpected(
      fmt::format("{}: administrator_required: your current admitted account must administer this exact module", tool));
}

// Keeps the promise that the earlier Web App stays served, so it belongs only to failures before
// activate_generation.
std::string web_app_build_failed_error(std::string_view detail, std::string_view web_app_path) {
  return fmt::format(
      "build_web_app: build_failed: this module's web-app/ source did not build; the previously activated Web App at "
      "{} remains served. Fix the source and build again.\n{}",
      web_app_path, detail);
}

// Steps are ordered so that cheap refusals come first and the served generation changes last. Each
// early return before activation leaves that generation as it was; the lock and the workspace
// object are released by scope on every path.
boost::asio::awaitable<std::expected<njson, std::string>> build_web_app(request::RequestSession& session) {
  auto first_check = require_module_administrator(session, kBuildTool);
  if (auto admin = co_await std::move(first_check); !admin) co_return std::unexpected(std::move(admin.error()));
  const std::string path = mwa::module_web_app_path(session);
  const auto toolchain_path = env_text("KAVRO_WEB_APP_TOOLCHAIN");
  if (!toolchain_path) {
    co_return std::unexpected(
        mwa::toolchain_unavailable_error("this host's launcher supplied no Web App toolchain path", path));
  }
  const auto builds_root = env_text("KAVRO_WEB_APP_BUILDS");
  if (!builds_root) {
    co_return std::unexpected(
        mwa::toolchain_unavailable_error("this host's launcher supplied no Web App activation directory", path));
  }
  auto toolchain = mwa::load_toolchain_record(*toolchain_path, path);
  if (!toolchain) co_return std::unexpected(std::move(toolchain.error()));
  if (auto made = mwa::ensure_private_artifact_dir(*builds_root); !made) co_return std::unexpected(made.error());
  // The directory is specific to namespace, incarnation and database, and so is the lock inside
  // it: builds of two different modules, or of two stages of one module, do not block each other.
  const auto module_dir = mwa::join_path3(*builds_root, session.ns, session.incarnation, session.database);
  if (auto made = mwa::ensure_private_artifact_dir(module_dir.native()); !made) {
    co_return std::unexpected(made.error());
  }
  // Taken before the source is read and held until the coroutine ends, so no other build of this
  // module can gather, stage or activate in between.
  auto lock = take_build_lock(module_dir);
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  // Captures copies, because the closure runs on a pool thread while this coroutine is suspended.
  auto gather = [target = session.repo_target(), path]() { return gather_source(target, path); };
  auto gathering = async::run_blocking(std::move(gather));
  auto gathered = from_pool(co_await std::move(gathering));
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  auto& source = gathered->source;
  // With no pack libraries the manifest and lock file are used exactly as gathered, and the
  // resolver is not run.
  if (!gathered->libraries.empty()) {
    const auto manifest_file = source.find("package.json");
    if (manifest_file == source.end()) {
      co_return std::unexpected(mwa::stays_in_place_error("web-app/package.json is required"));
    }
    // The false argument turns off parse exceptions; bad JSON comes back as a discarded value,
    // tested next.
    auto manifest = njson::parse(manifest_file->second, nullptr, false);
    if (manifest.is_discarded()) {
      co_return std::unexpected(mwa::stays_in_place_error("web-app/package.json is not valid JSON"));
    }
    auto package_files = mwa::select_package_files(source);
    auto resolving = mwa::resolve_package_change(*toolchain, std::move(package_files), std::move(manifest),
                                                 gathered->libraries, {}, kPackLibraryFileLimit);
    auto change = co_await std::move(resolving);
    if (!change) {
      co_return std::unexpected(mwa::stays_in_place_error("pack libraries were not added: " + change.error()));
    }
    // Both files are replaced together, since the lock was resolved for this manifest. Only the
    // in-memory source changes; the module's repository does not gain the pack libraries.
    source.insert_or_assign("package.json", std::move(change->package_json));
    source.insert_or_assign("pnpm-lock.yaml", std::move(change->lock));
  }
  // Hashed after the merge, so the reported source_sha256 covers the manifest and lock that are
  // really built, not just the files as gathered.
  const std::string source_sha256 = mwa::file_map_sha256(source);
  auto made = mwa::ScratchFolder::create(module_dir, ".building-");
  if (!made) co_return std::unexpected(std::string("build_web_app: cannot create private build workspace"));
  // Declared after the lock and therefore destroyed before it, so the workspace object is gone
  // before another build can start.
  const mwa::ScratchFolder workspace(std::move(*made));
  if (auto staged = mwa::stage_file_map(workspace.path() / "source", source); !staged) {
    co_return std::unexpected(staged.error());
  }
  // The same id goes to the sandboxed build, the output check, the activation and the reply; they
  // must all receive this one value.
  const std::string generation = hyphenated_uuid();
  auto reading = limit_settings::read_settings_section(session, limit_settings::kAdvancedSection);
  auto settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(fmt::format("build_web_app: {}", settings.error()));
  const auto limits = mwa::web_app_output_limits(*settings);

  auto fetching = mwa::fetch_package_store(*builds_root, *toolchain, source);
  auto store = co_await std::move(fetching);
  if (!store) {
    // The error kind picks the message: unavailable means the host could not do the work,
    // everything else is reported as a build failure the module's author can act on. The sandbox
    // result below is split the same way.
    if (store.error().kind == mwa::PackageFetchError::Kind::kUnavailable) {
      co_return std::unexpected(mwa::toolchain_unavailable_error(store.error().text, path));
    }
    co_return std::unexpected(web_app_build_failed_error(store.error().text, path));
  }
  // Must precede the sandboxed build, which receives this toolchain record and through it the
  // package store just fetched.
  toolchain->store = store->native();
  auto building =
      mwa::run_sandboxed_build(workspace.path() / "source", generation, *toolchain, limits.max_files, limits.max_bytes);
  auto output = co_await std::move(building);
  if (!output) {
    if (output.error().kind == mwa::SandboxBuildError::Kind::kUnavailable) {
      co_return std::unexpected(mwa::toolchain_unavailable_error(output.error().text, path));
    }
    co_return std::unexpected(web_app_build_failed_error(output.error().text, path));
  }
  // Checked before anything is staged for activation, so output that fails never reaches the ready
  // folder.
  if (auto checked = mwa::check_build_output(*output, generation); !checked) {
    co_return std::unexpected(web_app_build_failed_error(strip_build_prefixes(checked.error()), path));
  }
  const std::string output_sha256 = mwa::file_map_sha256(*output);
  if (auto staged = mwa::stage_file_map(workspace.path() / "ready" / "dist", *output); !staged) {
    co_return std::unexpected(staged.error());
  }
  // The build may have suspended for a long time since the first check, and the caller could have
  // lost the role meanwhile. Without this second question the activation would rest on an outdated
  // answer.
  auto second_check = require_module_administrator(session, kBuildTool);
  if (auto admin = co_await std::move(second_check); !admin) co_return std::unexpected(std::move(admin.error()));
  if (auto activated = mwa::activate_generation(module_dir, workspace.path() / "ready", generation); !activated) {
    co_return std::unexpected(activated.error());
  }
  // A host without a usable public URL still succeeds: the message then names the path, and
  // web_app_url is null.
  const auto url = config::public_web_url(path);
  std::string message =
      fmt::format("Built this module's web-app/ and activated it. Reload {} to see the change.", url ? *url : path);
  if (auto notice = mwa::fork_page_notice(source)) message += " " + *notice;
  co_return njson{{"module", session.ns},
                  {"stage", session.database},
                  {"status", "activated"},
                  {"generation", generation},
                  {"source_sha256", source_sha256},
                  {"output_sha256", output_sha256},
                  {"files", output->size()},
                  {"web_app_path", path},
                  {"web_app_url", url ? njson(*url) : njson(nullptr)},
                  {"message", std::move(message)}};
}

// With nothing to add or remove this only reports; otherwise it resolves the change and writes the
// two package files. It does not take the build lock and does not build.
boost::asio::awaitable<std::expected<njson, std::string>> manage_web_app_packages(request::RequestSession& session,
                                                                                  tool_kit::WebAppPackagesArgs args) {
  auto check = require_module_administrator(session, kPackagesTool);
  if (auto admin = co_await std::move(check); !admin) co_return std::unexpected(std::move(admin.error()));
  const auto target = session.repo_target();
  const bool change = !args.add.empty() || !args.remove.empty();
  auto pin = mwa::read_web_app_pin(module::repo_target_disk_path(target));
  if (!pin) co_return std::unexpected(fmt::format("{}: {}", kPackagesTool, pin.error()));
  // A pinned module builds another repository's source, so editing the local package files would
  // not affect its build. Listing therefore returns the pin and advice as a success, while a
  // change is refused before any write.
  if (*pin) {
    const auto& [repository, commit] = **pin;
    constexpr std::string_view advice =
        "This engine does not push that repository. Fork the interface, then set the pin to that commit, before "
        "adding or removing packages.";
    if (change) {
      co_return std::unexpected(fmt::format("{}: this module builds {} at {}. {} Nothing was written.", kPackagesTool,
                                            repository, commit, advice));
    }
    co_return njson{{"web_app_repository", repository},
                    {"web_app_commit", commit},
                    {"message", fmt::format("This module builds {} at {}. {}", repository, commit, advice)}};
  }
  auto capture = [target]() { return mwa::capture_web_app_source(target); };
  auto capturing = async::run_blocking(std::move(capture));
  auto captured = co_await std::move(capturing);
  // Two failures are kept apart: the outer one is the pool task failing, the inner one on the next
  // line is the capture finding no usable source.
  if (!captured) co_return std::unexpected(fmt::format("{}: {}", kPackagesTool, captured.error().text));
  if (!*captured) co_return std::unexpected(mwa::packages_source_unavailable_error(captured->error()));
  auto& source = **captured;
  const auto manifest_file = source.find("package.json");
  // A missing package.json is passed on as empty text, so one call produces the error for both a
  // missing and an unusable manifest.
  auto manifest = mwa::packages_package_json_error(manifest_file == source.end() ? "" : manifest_file->second);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Returns an empty object when the section is absent or is not an object, so "dependencies": []
  // is listed as {}.
  auto section = [&](const char* name) {
    const auto found = manifest->is_object() ? manifest->find(name) : manifest->end();
    return found != manifest->end() && found->is_object() ? *found : njson::object();
  };
  // Listing ends here, before the toolchain is loaded, so it also works on a host that has none.
  if (!change) {
    co_return njson{{"dependencies", section("dependencies")},
                    {"devDependencies", section("devDependencies")},
                    {"message",
                     "Add with {add: [\"name\" or \"name@range\"]}, remove with {remove: [\"name\"]}, then run "
                     "build_web_app."}};
  }
  // Every name in both lists is checked before the resolver runs, so one bad entry rejects the
  // whole request. The true flag permits a range here; the false flag below does not, so "name@1"
  // can be added but must be removed as "name".
  for (const auto& spec : args.add) {
    if (!mwa::is_valid_npm_package_spec(spec, true)) {
      co_return std::unexpected(fmt::format(
          "{}: '{}' is not an npm package name with an optional @version; Git, URL, file and tarball sources are not "
          "accepted",
          kPackagesTool, spec));
    }
  }
  for (const auto& name : args.remove) {
    if (!mwa::is_valid_npm_package_spec(name, false)) {
      co_return std::unexpected(fmt::format("{}: '{}' is not an npm package name; remove takes names without a version",
                                            kPackagesTool, name));
    }
  }
  auto loading = limit_settings::load_files_settings(session);
  auto limits = co_await std::move(loading);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  auto toolchain = mwa::load_web_app_toolchain(kPackagesTool);
  if (!toolchain) co_return std::unexpected(std::move(toolchain.error()));
  auto package_files = mwa::select_package_files(source);
  auto resolving = mwa::resolve_package_change(*toolchain, std::move(package_files), *manifest, args.add, args.remove,
                                               kPackLibraryFileLimit);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(fmt::format("{}: {}", kPackagesTool, resolved.error()));
  // Parsed before the writes begin, so an unreadable manifest from the resolver leaves both
  // repository files untouched.
  auto new_manifest = njson::parse(resolved->package_json, nullptr, false);
  if (new_manifest.is_discarded()) {
    co_return std::unexpected(fmt::format("{}: resolver returned invalid package.json", kPackagesTool));
  }
  // The pointers refer into resolved, which must outlive the loop. The lock file goes first, so if
  // its write fails package.json is not touched.
  const std::pair<std::string_view, const std::string*> writes[] = {
      {"system/web-app/pnpm-lock.yaml", &resolved->lock},
      {"system/web-app/package.json", &resolved->package_json},
  };
  // Each file is begun, written as a single chunk and committed before the next one starts;
  // create_body_bytes from the file settings is handed to each write.
  for (const auto& [file, bytes] : writes) {
    auto failed = [&](const std::string& why) {
      return std::unexpected(fmt::format("{}: could not write {}: {}", kPackagesTool, file, why));
    };
    auto beginning = repo::begin_bound_write(session, std::string(file), limits->create_body_bytes);
    auto write = co_await std::move(beginning);
    if (!write) co_return failed(write.error().text());
    if (auto chunk = repo::write_bound_chunk(*write, *bytes); !chunk) co_return failed(chunk.error().text());
    auto committing = repo::commit_bound_write(std::move(*write));
    auto committed = co_await std::move(committing);
    if (!committed) co_return failed(committed.error().text());
  }
  // Taken from the resolver's manifest, so the reply shows the list after the change. The checks
  // come before the lookup so that a manifest without the section yields {}.
  const auto deps =
      new_manifest.is_object() && new_manifest.contains("dependencies") && new_manifest["dependencies"].is_object()
          ? new_manifest["dependencies"]
          : njson::object();
  co_return njson{{"status", "updated"},
                  {"added", args.add},
                  {"removed", args.remove},
                  {"dependencies", deps},
                  {"files", {"system/web-app/package.json", "system/web-app/pnpm-lock.yaml"}},
                  {"message",
                   "Package list updated. Run build_web_app to build with it; the first build after a change "
                   "downloads the new packages."}};
}

}  // namespace kavro::web_app_tools
