/*
 * Turns a release's manifest into its web app files in one pass: the request is checked, the
 * source folder is exported from the bound commit into a temporary workspace, the toolchain is
 * prepared and its record read back, and the compiler's files are collected as sorted outputs. The
 * build is a coroutine driven by an io_context on a second thread, while the caller waits in join;
 * the two share only locals of run_web_app_compiler. Each step returns early on failure, and an
 * exception on the compiler thread also comes back as an error value.
 */
#include "web_app_toolchain/web_app_builder.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "deployment/source_binding.hpp"
#include "deployment/source_subtree.hpp"
#include "fs/temp_tree.hpp"
#include "module_web_app/sandbox_build.hpp"
#include "text/utf8.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::web_app_toolchain {
namespace {

namespace stdfs = std::filesystem;
using error::ContextError;

constexpr std::uint64_t kToolchainConfigLimit = module_web_app::kToolchainRecordLimit;

std::unexpected<ContextError> builder_fail(std::string message) {
  return std::unexpected(ContextError(std::move(message)));
}

// The source folder below the repository root as a "/"-separated relative
// path, by whole components.
std::expected<std::string, ContextError> relative_web_app_path(const stdfs::path& root, const stdfs::path& source) {
  auto r = root.begin();
  auto s = source.begin();
  for (; r != root.end(); ++r, ++s) {
    if (r->empty()) continue;  // the empty last component of a root written with a trailing "/"
    // Comparing components rather than text keeps a sibling out: with root /srv/repo, the source
    // /srv/repo-old/app fails at "repo-old", although its text starts with the root's. The check
    // is lexical and reads nothing from disk, so both paths must be spelled alike.
    if (s == source.end() || *r != *s) return builder_fail("web app source is outside the repository");
  }
  stdfs::path rest;
  for (; s != source.end(); ++s) {
    if (!s->empty()) rest /= *s;
  }
  std::string text = rest.native();
  if (!text::is_valid_utf8(text)) return builder_fail("web app source path is not UTF-8");
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Holds its own copies of the build's arguments, so the whole job can be moved into the compiler
// thread and from there into the coroutine.
struct CompilerJob {
  std::filesystem::path workspace;
  std::string generation;
  module_web_app::BuildToolchain toolchain;
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
};

std::expected<module_web_app::WebAppFiles, ContextError> compiler_thread_body(CompilerJob job) {
  // Optional so that a failing construction can be reported, and so that the runtime can be
  // destroyed at a chosen point below, while the locals its handler refers to still exist.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    return builder_fail(fmt::format("web app compiler runtime: {}", e.what()));
  }
  std::optional<std::expected<module_web_app::WebAppFiles, module_web_app::SandboxBuildError>> result;
  std::exception_ptr thrown;
  // The handler runs inside run() on this same thread, so it may write to these locals without a
  // lock. When the coroutine threw, r carries no outcome of the build and is left alone.
  boost::asio::co_spawn(
      *runtime,
      module_web_app::run_sandboxed_build(std::move(job.workspace), std::move(job.generation), std::move(job.toolchain),
                                          job.max_files, job.max_bytes),
      [&](std::exception_ptr e, std::expected<module_web_app::WebAppFiles, module_web_app::SandboxBuildError> r) {
        thrown = e;
        if (!e) result.emplace(std::move(r));
      });
  // Returns once the runtime has no work left, which can be later than the end of the build itself
  // if the build left other handlers pending.
  runtime->run();
  // Whatever the build left on the runtime ends with it, before the thread does.
  runtime.reset();
  // Caught by the catch-all in run_web_app_compiler, which reports it as a panicked thread without
  // the exception's text.
  if (thrown) std::rethrow_exception(thrown);
  if (!result) return builder_fail("web app compiler ended without a result");
  if (!*result) return builder_fail(std::move(result->error().text));
  return std::move(**result);
}

}  // namespace

std::string generation_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? std::string("0") : std::to_string(nanos);
}

std::expected<module_web_app::WebAppFiles, error::ContextError> run_web_app_compiler(
    const std::filesystem::path& workspace, std::string generation, const module_web_app::BuildToolchain& toolchain,
    std::uint64_t max_files, std::uint64_t max_bytes) {
  CompilerJob job{workspace, std::move(generation), toolchain, max_files, max_bytes};
  std::optional<std::expected<module_web_app::WebAppFiles, ContextError>> result;
  // Plain variables are enough here and for result: the thread writes them, and the caller reads
  // them only after join, which orders the two.
  bool panicked = false;
  std::thread compiler;
  try {
    compiler = std::thread([&result, &panicked, job = std::move(job)]() mutable {
      ::pthread_setname_np(::pthread_self(), "web-app-compiler");
      // An exception leaving a std::thread's function would terminate the whole process, so
      // everything is caught here and only the flag is passed on.
      try {
        result.emplace(compiler_thread_body(std::move(job)));
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error&) {
    return builder_fail("start web app compiler");
  }
  compiler.join();
  if (panicked || !result) return builder_fail("web app compiler thread panicked");
  return std::move(*result);
}

std::expected<std::vector<deployment::PayloadFile>, error::ContextError> collect_web_app_outputs(
    module_web_app::WebAppFiles files) {
  std::vector<deployment::PayloadFile> outputs;
  bool has_index = false;
  for (auto& [path, bytes] : files) {
    // So "index.html" becomes "dist/index.html", while "dist/app.js" stays as it is. The index
    // check has to come before out_path is moved from.
    std::string out_path = path.starts_with("dist/") ? path : "dist/" + path;
    has_index = has_index || out_path == "dist/index.html";
    outputs.push_back(deployment::PayloadFile{std::move(out_path), std::move(bytes)});
  }
  if (!has_index) return builder_fail("web app build missing dist/index.html");
  // Prefixing can reorder ("dist/x" kept, "a" becoming "dist/a").
  std::ranges::sort(outputs, [](const auto& a, const auto& b) { return a.path < b.path; });
  return outputs;
}

std::expected<std::vector<deployment::PayloadFile>, error::ContextError> build_root_web_app(
    const WebAppBuildRequest& request, const deployment::ModuleManifest& manifest, std::uint64_t max_files,
    std::uint64_t max_bytes, const std::filesystem::path& toolchain_root) {
  // Checked first, so a request for another identity fails before a workspace is created or any
  // toolchain work starts.
  if (request.expected_identity != manifest.identity) {
    return builder_fail(
        fmt::format("web app builder expected identity {}, got {}", request.expected_identity, manifest.identity));
  }
  auto relative = relative_web_app_path(request.repository_root, request.web_app_source);
  if (!relative) return std::unexpected(relative.error());

  auto workspace = fs::TempTree::create((stdfs::path(fs::temp_base_dir()) / ".tmpXXXXXX").native());
  if (!workspace) return builder_fail("web app build workspace");
  auto binding = deployment::exact_source_binding(request.repository_root, manifest.source);
  if (!binding) {
    return builder_fail(fmt::format("web app git source: {}", deployment::source_payload_error_text(binding.error())));
  }
  if (auto copied = deployment::copy_source_subtree(*binding, *relative, workspace->path()); !copied) {
    return builder_fail(fmt::format("web app commit tree: {}", deployment::source_payload_error_text(copied.error())));
  }
  std::error_code ec;
  // With the error_code overload a failed status query counts as a missing file instead of
  // throwing.
  if (!stdfs::is_regular_file(workspace->path() / "package.json", ec)) {
    return builder_fail("web app commit tree missing package.json");
  }

  // Done only after the exported tree has proved usable, since a first preparation can fetch
  // packages for up to 300 seconds.
  auto config = prepare_web_app_toolchain(request.repository_root, web_app_toolchain_root(toolchain_root));
  if (!config) {
    return std::unexpected(std::move(config.error()).context("prepare web app toolchain before first generation"));
  }
  auto bytes = read_limited_file(*config, kToolchainConfigLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read web app toolchain"));
  auto toolchain = module_web_app::parse_build_toolchain(*bytes);
  if (!toolchain) {
    return std::unexpected(
        ContextError("not a toolchain record of exactly five string members").context("web app toolchain config"));
  }
  // The compiler gets only the workspace's path, so the workspace object must stay alive until
  // this call returns.
  auto files = run_web_app_compiler(workspace->path(), generation_stamp(), *toolchain, max_files, max_bytes);
  if (!files) return std::unexpected(files.error());
  return collect_web_app_outputs(std::move(*files));
}

}  // namespace kavro::web_app_toolchain
