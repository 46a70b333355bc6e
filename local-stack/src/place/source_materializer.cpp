/*
 * Turns the engine source tree into a prepared release of the root module. A node script runs in
 * the module directory and prints a manifest, which is parsed, merged with the files the package
 * itself provides, and resolved. The kernel contract, payload count and total size are checked
 * before the web app is built, so a refused source costs no build. One path-to-bytes map collects
 * the payload contents on the way and later fills the specification handed to the release step.
 * Each step returns its error at once, and the temporary script is removed by its owner's
 * destructor.
 */
#include "place/source_materializer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "deployment/release_package.hpp"
#include "deployment/source_binding.hpp"
#include "fs/temp_tree.hpp"
#include "limit_settings/git_limits.hpp"
#include "place/embedded_texts.hpp"
#include "proc/process_runner.hpp"
#include "schema_guard/kernel_contract.hpp"
#include "schema_source/schema_project.hpp"
#include "text/utf8.hpp"
#include "web_app_toolchain/web_app_builder.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using error::ContextError;

// Serves as the script's argument, the identity the manifest must carry, the builder's selector
// and a word in the error texts. The manifest resolution and the contract directory spell "root"
// out for themselves, so a change here must be made there too.
constexpr std::string_view kSelector = "root";
constexpr std::string_view kKernelContractDir = "repo/modules/root/system/database";
constexpr std::string_view kKernelContractName = "kernel-contract.json";
// Applies to each declared file by itself (33554432 = 32 * 1024 * 1024); the sum over the payloads
// is checked separately against kMaxReleasePayloadBytes.
constexpr std::uint64_t kPayloadFileLimit = 33554432;
constexpr std::uint64_t kKernelContractLimit = 1048576;
// Node may take a while on a large tree; it is bounded only so that a hung
// script cannot hold a placement for ever.
constexpr auto kMaterializerTimeout = std::chrono::minutes(30);
// The manifest arrives on the script's standard output, so this cap bounds the largest manifest
// that can be taken in: 256 << 20 is 268435456. The operand is a std::size_t so that the shift is
// done in that type.
constexpr std::size_t kManifestOutputCap = std::size_t{256} << 20;

// The script in a file of its own, created exclusively and private, removed
// however the run ends.
class StagedScript {
 public:
  static std::expected<StagedScript, ContextError> create() {
    // mkstemps overwrites the six X characters in place, so the string must be writable and holds
    // the real path afterwards. The ".mjs" ending makes node load the file as an ES module.
    std::string name = fs::temp_base_dir() + "/kavro-materialize-XXXXXX.mjs";
    // The 4 is the length of ".mjs"; a different suffix needs a different number, or mkstemps does
    // not find the X characters where it expects them.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
      return std::unexpected(ContextError("stage the source materializer", {std::strerror(errno)}));
    }
    // Takes ownership of the path before the first byte is written, so each failing return below
    // also unlinks the half-written file.
    StagedScript staged(name);
    std::string_view rest = kSourceMaterializerScript;
    while (!rest.empty()) {
      const auto wrote = ::write(fd, rest.data(), rest.size());
      // An interrupted write has consumed nothing, so the same remainder is tried again.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it. The value is saved before
        // close, which may overwrite errno.
        const int err = wrote < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(ContextError("write the source materializer", {std::strerror(err)}));
      }
      // write may accept part of the buffer: if 4096 of 10000 bytes went out, the next round
      // starts at byte 4096.
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // Some file systems report a failed write only at close, so the result is checked before node
    // is given the script.
    if (::close(fd) != 0) return std::unexpected(ContextError("write the source materializer", {std::strerror(errno)}));
    return staged;
  }
  // The exchange leaves the source with an empty path, which its destructor takes as nothing to
  // remove. A plain string move does not promise an empty source, and the file could then be
  // unlinked while the new owner still needs it.
  StagedScript(StagedScript&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagedScript& operator=(StagedScript&&) = delete;
  StagedScript(const StagedScript&) = delete;
  StagedScript& operator=(const StagedScript&) = delete;
  ~StagedScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit StagedScript(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// node and the git it runs see a cleared environment: no secret of the
// placing process, no system or user git configuration, no fsmonitor hook.
proc::Environment materializer_environment(const stdfs::path& home) {
  proc::Environment env = proc::base_environment();
  proc::set_env(env, "TMPDIR", fs::temp_base_dir());
  proc::set_env(env, "HOME", home.native());
  proc::set_env(env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  // Configuration passed through these numbered variables takes precedence over configuration
  // files, the repository's own included, so a core.fsmonitor set in the engine source has no
  // effect here. The count must match the number of KEY/VALUE pairs.
  proc::set_env(env, "GIT_CONFIG_COUNT", "1");
  proc::set_env(env, "GIT_CONFIG_KEY_0", "core.fsmonitor");
  proc::set_env(env, "GIT_CONFIG_VALUE_0", "false");
  return env;
}

// Returns the script's raw standard output. The staged script and the temporary home are locals,
// so both outlive the child process, which proc::run has finished with before they are destroyed.
std::expected<std::string, ContextError> run_script(const stdfs::path& module_dir) {
  auto script = StagedScript::create();
  if (!script) return std::unexpected(std::move(script.error()));
  auto home = fs::TempTree::create(fs::temp_base_dir() + "/kavro-materialize-home-XXXXXX");
  if (!home) return std::unexpected(ContextError("stage the source materializer", {std::strerror(home.error())}));
  proc::Command command;
  command.program = "node";
  // The "." is resolved against the working directory set on the next line, so the script works on
  // module_dir itself.
  command.args = {script->path(), std::string(kSelector), "."};
  command.cwd = module_dir;
  command.env = materializer_environment(home->path());
  command.timeout = kMaterializerTimeout;
  command.output_cap = kManifestOutputCap;
  auto ran = proc::run(command);
  if (!ran) {
    return std::unexpected(ContextError(fmt::format("run {} source materializer", kSelector), {ran.error().detail}));
  }
  if (!ran->success()) {
    // A timed-out run may have left nothing useful on standard error, so it gets a fixed text.
    // Other failures pass on the script's own words, made valid UTF-8 first because a child can
    // print arbitrary bytes.
    std::string err = ran->timed_out ? std::string("the source materializer ran out of time")
                                     : text::to_utf8_lossy(std::move(ran->err));
    return place_failure(fmt::format("{} materializer failed: {}", kSelector, err));
  }
  return std::move(ran->out);
}

// The result is a view into the argument and must not outlive it. Text of white space alone gives
// an empty view, which the manifest parser then has to judge.
std::string_view trim_leading(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

using PackageMap = std::map<std::string, std::string>;

// Builds a source record for the contract from the manifest's claims, then tests it from the
// outside in: form of the record, binding to the repository and commit, file size, digest, and
// finally the content. The contract has its own binding because its directory differs from the
// module's root.
std::expected<void, ContextError> verify_kernel_contract_source(const deployment::ModuleSourceManifest& manifest,
                                                                const stdfs::path& engine_source,
                                                                const deployment::SourceBinding& module_binding) {
  deployment::KernelContractSource record{std::string(deployment::kContractSourceFormat),
                                          manifest.kernel_contract.identity,
                                          manifest.source.repository,
                                          manifest.source.commit,
                                          std::string(kKernelContractDir),
                                          std::string(kKernelContractName),
                                          manifest.kernel_contract.sha256};
  auto valid = deployment::validate_contract_source(record);
  if (!valid) return place_failure(valid.error().text());
  auto binding = deployment::exact_source_binding(
      engine_source, deployment::ModuleSource{record.repository, record.commit, record.root});
  if (!binding) return place_failure(std::string(deployment::source_payload_error_text(binding.error())));
  // The binding must name exactly the repository, commit and root that were asked for; a binding
  // to something else would let the digest below vouch for a file from another place.
  if (binding->source.repository != record.repository || binding->source.commit != record.commit ||
      binding->source.root != record.root) {
    return place_failure(
        deployment::KernelContractSourceError{deployment::KernelContractSourceError::Kind::kSourceMismatch, {}}.text());
  }
  auto text = deployment::read_source_payload_file(*binding, record.path, kKernelContractLimit);
  if (!text) {
    // Being over the limit keeps its own error kind; the other read errors are reported as
    // unavailable.
    const auto kind = text.error() == deployment::SourcePayloadError::kOverLimit
                          ? deployment::KernelContractSourceError::Kind::kOverLimit
                          : deployment::KernelContractSourceError::Kind::kUnavailable;
    return place_failure(deployment::KernelContractSourceError{kind, {}}.text());
  }
  // The digest is compared before the content is examined, so the check below sees the very bytes
  // the manifest names.
  if (crypto::sha256_hex(*text) != record.sha256) {
    return place_failure(
        deployment::KernelContractSourceError{deployment::KernelContractSourceError::Kind::kDigestMismatch, {}}.text());
  }
  if (auto contract = schema_guard::check_kernel_contract(*text); !contract) return place_failure(contract.error());
  // The contract's source and the module's binding are one source.
  if (module_binding.source.repository != manifest.source.repository ||
      module_binding.source.commit != manifest.source.commit) {
    return place_failure(
        deployment::KernelContractSourceError{deployment::KernelContractSourceError::Kind::kSourceMismatch, {}}.text());
  }
  return {};
}

// The payload files of `list` from the package map, in list order.
std::vector<deployment::PayloadFile> payload_files(const std::vector<deployment::ModulePayload>& list,
                                                   const PackageMap& package) {
  // A path absent from the map yields an entry with empty bytes, so the result has as many entries
  // as the list.
  std::vector<deployment::PayloadFile> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    const auto found = package.find(p.path);
    out.push_back({p.path, found == package.end() ? std::string() : found->second});
  }
  return out;
}

}  // namespace

// Parses the script's output and accepts it for the root module alone. An empty readiness list is
// filled with two default checks; a list with entries is left as the script gave it.
std::expected<deployment::ModuleSourceManifest, ContextError> parse_materialized_manifest(
    std::string_view stdout_text) {
  auto manifest = deployment::parse_source_manifest(trim_leading(stdout_text));
  if (!manifest) {
    return std::unexpected(
        ContextError(fmt::format("parse materialized {} source", kSelector), {manifest.error().text()}));
  }
  if (manifest->identity != kSelector) {
    return place_failure(fmt::format("materialized identity is {}, not {}", manifest->identity, kSelector));
  }
  if (manifest->readiness.empty()) manifest->readiness = {"public-shell-reachable", "served-artifact-exact"};
  return std::move(*manifest);
}

// The order matters: the package files must be merged into the manifest before it is resolved, and
// the build takes the resolved manifest, not the script's.
std::expected<deployment::PreparedRelease, ContextError> run_source_materializer(const stdfs::path& engine_source,
                                                                                 const stdfs::path& toolchain_root) {
  const stdfs::path module_dir = engine_source / kRootModuleDir;
  auto out = run_script(module_dir);
  if (!out) return std::unexpected(std::move(out.error()));
  auto manifest = parse_materialized_manifest(*out);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // Payloads: what the package itself provides, then the declared files
  // read from the bound commit.
  auto provided = deployment::check_release_package(engine_source, manifest->source, true, limit_settings::GitLimits{});
  if (!provided) return place_failure(fmt::format("prepare editable repository: {}", provided.error()));
  auto binding = deployment::exact_source_binding(engine_source, manifest->source);
  if (!binding) return place_failure(std::string(deployment::source_payload_error_text(binding.error())));
  PackageMap package;
  for (const auto* list : {&manifest->repo, &manifest->schema}) {
    for (const auto& payload : *list) {
      auto bytes = deployment::read_source_payload_file(*binding, payload.path, kPayloadFileLimit);
      if (!bytes) return place_failure(std::string(deployment::source_payload_error_text(bytes.error())));
      package[payload.path] = std::move(*bytes);
    }
  }
  // The package reader hands over the whole package tree; a declared schema
  // file stays a schema payload and is not listed twice.
  std::erase_if(manifest->repo, [&](const auto& p) { return provided->contains(p.path); });
  // Example: if the package provides a.ts and b.sql and the schema declares b.sql, a.ts is added
  // to repo with a digest of its bytes, while b.sql stays in schema alone and keeps the bytes read
  // from the binding. The digest is taken before the bytes are moved into the map.
  for (auto& [path, bytes] : *provided) {
    if (std::ranges::any_of(manifest->schema, [&](const auto& p) { return p.path == path; })) continue;
    manifest->repo.push_back({path, crypto::sha256_hex(bytes)});
    package[path] = std::move(bytes);
  }
  // The package files were appended at the end, so sorting makes the order depend on the paths and
  // not on where a file came from.
  std::ranges::sort(manifest->repo, [](const auto& a, const auto& b) { return a.path < b.path; });

  // The merged manifest goes through its serialized form, so the resolver judges the complete
  // lists, including the files added above.
  auto placeable = deployment::resolve_source_manifest(deployment::serialize_source_manifest(*manifest),
                                                       deployment::SourceResolution{"root", {}});
  if (!placeable) return place_failure(placeable.error().text());

  if (auto verified = verify_kernel_contract_source(*manifest, engine_source, *binding); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const auto payload_count = manifest->schema.size() + manifest->repo.size();
  // A count equal to the limit passes, as does a byte total equal to its limit below.
  if (payload_count > kMaxReleasePayloads) {
    return place_failure(deployment::PreparationError{deployment::PreparationError::Kind::kTooManyPayloads, {}}.text());
  }
  std::uint64_t payload_bytes = 0;
  for (const auto* list : {&manifest->schema, &manifest->repo}) {
    for (const auto& p : *list) {
      const auto found = package.find(p.path);
      payload_bytes += found == package.end() ? 0 : found->second.size();
    }
  }
  if (payload_bytes > kMaxReleasePayloadBytes) {
    return place_failure(deployment::PreparationError{deployment::PreparationError::Kind::kTooManyBytes,
                                                      fmt::format("{} bytes", payload_bytes)}
                             .text());
  }

  auto package_dir = schema_source::schema_project_dir(module_dir);
  if (!package_dir) return place_failure(fmt::format("root package web app: {}", package_dir.error().text));
  const web_app_toolchain::WebAppBuildRequest request{engine_source, *package_dir / "web-app", std::string(kSelector)};
  auto outputs =
      web_app_toolchain::build_root_web_app(request, placeable->manifest, web_app_toolchain::kRootWebAppMaxFiles,
                                            web_app_toolchain::kRootWebAppMaxBytes, toolchain_root);
  if (!outputs) {
    // The builder's own words stay as the cause: the operator needs them.
    return std::unexpected(
        std::move(outputs.error()).context("module build failed before producing an output descriptor"));
  }
  // placeable is passed without a move because the two later initialisers, evaluated from left to
  // right, still read its manifest.
  deployment::ProvedSpecification specification{*placeable, payload_files(placeable->manifest.schema, package),
                                                payload_files(placeable->manifest.repo, package)};
  // The envelope repeats the file and byte limits given to the builder; the two must stay equal,
  // or output the builder accepts could be measured here by another rule.
  auto release = deployment::prepare_release(
      std::move(specification), std::move(*outputs),
      deployment::OutputEnvelope{web_app_toolchain::kRootWebAppMaxFiles, web_app_toolchain::kRootWebAppMaxBytes});
  if (!release) return place_failure(std::string(deployment::build_output_error_text(release.error())));
  return std::move(*release);
}

}  // namespace kavro::place
