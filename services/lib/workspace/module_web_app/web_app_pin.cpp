/*
 * Reads a module's pin file and fetches the Web App it names, at one exact commit, into memory.
 * read_web_app_pin validates the file and yields nothing when there is none. fetch_pinned_web_app
 * clones into a scratch folder, checks out the commit, scans the index for links and submodules,
 * and reads the tree with walk_pinned. Its four git commands go through run_pin_git, which sets
 * their options, time limit and output limits. The scratch folder is removed on return, so the
 * result holds bytes and no paths into the checkout.
 */
#include "module_web_app/web_app_pin.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "hosted_git/hardened_git.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "module_git/settings_gate.hpp"
#include "module_web_app/scratch_folder.hpp"
#include "proc/command.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

// Applies to one git command; a fetch runs four in turn, so git alone may take up to 480 seconds.
constexpr std::chrono::seconds kPinGitTimeout{120};
constexpr std::uint64_t kPinTreeEntries = 8192;
// This is the 32 MiB that an error text in walk_pinned spells out, so the two change together.
constexpr std::uint64_t kPinTreeBytes = 33554432;
constexpr int kPinTreeDepth = 32;
constexpr std::string_view kPinTogether = "web-app pin must set web_app_repository and web_app_commit together";

// Accepts an object with the two names in either order, or an array of two strings with the
// repository first. The strings are not judged here; read_web_app_pin does that.
std::optional<PinFile> parse_pin(std::string_view bytes) {
  auto value = json::read(bytes);
  if (!value) return std::nullopt;
  if (value->kind() == json::Kind::kObject) {
    const auto& members = value->members();
    if (members.size() != 2) return std::nullopt;
    const json::Value* repository = nullptr;
    const json::Value* commit = nullptr;
    for (const auto& m : members) {
      // The null tests send a repeated name to the refusal, so with two members both pointers are
      // set after the loop.
      if (m.name == "web_app_repository" && repository == nullptr) {
        repository = &m.value;
      } else if (m.name == "web_app_commit" && commit == nullptr) {
        commit = &m.value;
      } else {
        return std::nullopt;
      }
    }
    if (repository == nullptr || commit == nullptr || repository->kind() != json::Kind::kString ||
        commit->kind() != json::Kind::kString) {
      return std::nullopt;
    }
    return PinFile{repository->as_string(), commit->as_string()};
  }
  if (value->kind() == json::Kind::kArray) {
    const auto& items = value->items();
    if (items.size() != 2 || items[0].kind() != json::Kind::kString || items[1].kind() != json::Kind::kString) {
      return std::nullopt;
    }
    return PinFile{items[0].as_string(), items[1].as_string()};
  }
  return std::nullopt;
}

// The first line of git's complaint, printable characters only, at most 240.
std::string git_first_line(const std::string& err) {
  const std::string decoded = text::to_utf8_lossy(err);
  std::string_view line(decoded);
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  std::string kept;
  std::size_t pos = 0;
  std::size_t count = 0;
  // The limit counts kept characters, not bytes, and dropped ones are free. A tab vanishes without
  // a substitute, and a colour sequence loses its escape character but keeps the rest, such as
  // "[31m".
  while (pos < line.size() && count < 240) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(line, pos);
    if (!cp) break;
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) continue;
    kept.append(line, start, pos - start);
    ++count;
  }
  return kept;
}

// One instance is shared by the whole recursion, so the limits hold for the tree, not per folder.
struct PinWalk {
  std::uint64_t entries_left = kPinTreeEntries;
  std::uint64_t bytes_left = kPinTreeBytes;
  WebAppFiles files;
};

std::expected<void, std::string> walk_pinned(const stdfs::path& dir, const std::string& prefix, int depth,
                                             PinWalk& walk) {
  if (depth > kPinTreeDepth) return std::unexpected(std::string("pinned Web App is too deeply nested"));
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(std::string("cannot read the pinned Web App"));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(std::string("cannot read the pinned Web App"));
    if (walk.entries_left == 0) return std::unexpected(std::string("pinned Web App has too many files"));
    --walk.entries_left;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("pinned Web App has a non-UTF-8 path"));
    if (name == ".git") continue;
    if (name.find('\0') != std::string::npos || name == "." || name == "..") {
      return std::unexpected(std::string("pinned Web App has an unusable path"));
    }
    const std::string relative = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
    // Looks at the entry itself; a status that follows links would report the target's kind and
    // let a link pass as a file.
    const auto st = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(std::string("cannot inspect the pinned Web App"));
    if (stdfs::is_directory(st)) {
      if (auto r = walk_pinned(it->path(), relative, depth + 1, walk); !r) return r;
    } else if (stdfs::is_regular_file(st)) {
      const auto size = stdfs::file_size(it->path(), ec);
      if (ec) return std::unexpected(std::string("cannot inspect the pinned Web App"));
      if (size > walk.bytes_left) return std::unexpected(std::string("pinned Web App exceeds 32 MiB"));
      walk.bytes_left -= size;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) return std::unexpected(std::string("cannot read the pinned Web App"));
      // Bounded by the size seen: a file that grew reads as changed.
      std::string bytes(size + 1, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(size + 1));
      // Asking for one byte past the end sets the fail bit on an unchanged file, so bad() is
      // tested instead. For a 10-byte file 11 bytes are asked for and 10 come; 11 would mean it
      // grew, fewer than 10 that it shrank.
      if (in.bad()) return std::unexpected(std::string("cannot read the pinned Web App"));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
      if (bytes.size() != size) return std::unexpected(std::string("pinned Web App changed while it was read"));
      walk.files.emplace(relative, std::move(bytes));
    } else if (stdfs::is_symlink(st)) {
      return std::unexpected(fmt::format("pinned Web App contains a symlink at {}", relative));
    } else {
      return std::unexpected(fmt::format("pinned Web App contains an unsupported file at {}", relative));
    }
  }
  // A failed increment makes the iterator equal to the end and so stops the loop; without this
  // test a partly read folder would pass as complete.
  if (ec) return std::unexpected(std::string("cannot read the pinned Web App"));
  return {};
}

}  // namespace

std::expected<std::optional<PinFile>, std::string> read_web_app_pin(const stdfs::path& module_root) {
  const auto path = module_root / ".kavro" / "web-app-pin.json";
  std::error_code ec;
  const auto st = stdfs::symlink_status(path, ec);
  // Tested before `ec`, which a missing file may set as well: no file means no pin, not an error.
  // A dangling link is seen as a link and refused below.
  if (st.type() == stdfs::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(std::string("web-app pin file cannot be read"));
  if (!stdfs::is_regular_file(st)) return std::unexpected(std::string("web-app pin file must be a regular file"));
  const auto size = stdfs::file_size(path, ec);
  if (ec) return std::unexpected(std::string("web-app pin file cannot be read"));
  if (size > kMaxPinFileBytes) return std::unexpected(std::string("web-app pin file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("web-app pin file cannot be read"));
  // Has room for one byte more than allowed, so a file that grew after the size test is still
  // caught.
  std::string bytes(kMaxPinFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(std::string("web-app pin file cannot be read"));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxPinFileBytes) return std::unexpected(std::string("web-app pin file is too large"));
  auto pin = parse_pin(bytes);
  if (!pin) return std::unexpected(std::string(kPinTogether));
  if (auto checked = module_git::check_git_url("web_app_repository", pin->repository); !checked) {
    return std::unexpected(checked.error().message);
  }
  // Branch names, tags and short hashes are refused, since they could come to mean another commit
  // later.
  if (pin->commit.size() != 40 || pin->commit.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::unexpected(std::string("web_app_commit must be the full 40-character commit"));
  }
  for (char& c : pin->commit) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return pin;
}

std::expected<std::string, std::string> run_pin_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  // The hardened git of checkouts: nothing of the service's own environment
  // reaches it but the base variables and a private home; the trust store
  // settings are added so an https remote behind the host's own authority
  // still verifies.
  proc::Command command = hosted_git::hardened_git_command(cwd);
  proc::inherit(command.env, {"SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH"});
  // Git's own options must stand before the subcommand, so `args` is appended after them. With
  // core.symlinks off, a link in the repository is written as an ordinary file holding its target,
  // so the tree on disk no longer shows it was a link.
  command.args.insert(command.args.end(), {"-c", "core.hooksPath=/dev/null", "-c", "core.symlinks=false", "-c",
                                           "advice.detachedHead=false"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  command.timeout = kPinGitTimeout;
  // Too much output fails the run, because a listing cut short could lose a link entry. Excess
  // stderr is merely dropped, as just its first line is used.
  command.out_limit = proc::StreamLimit{std::size_t{16} << 20, proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{std::size_t{64} << 10, proc::Overflow::kDropRest};
  auto run = proc::run(command);
  if (!run) return std::unexpected(fmt::format("git is unavailable: {}", run.error().detail));
  if (run->timed_out) return std::unexpected(std::string("pinned Web App git timed out"));
  if (!run->success() || run->term_signal != 0) {
    const auto line = git_first_line(run->err);
    if (line.empty()) return std::unexpected(std::string("pinned Web App git failed"));
    return std::unexpected(fmt::format("pinned Web App git failed ({})", line));
  }
  return text::to_utf8_lossy(std::move(run->out));
}

std::expected<WebAppFiles, std::string> read_pinned_tree(const stdfs::path& checkout) {
  PinWalk walk;
  if (auto r = walk_pinned(checkout, "", 0, walk); !r) return std::unexpected(r.error());
  return std::move(walk.files);
}

std::expected<WebAppFiles, std::string> fetch_pinned_web_app(const PinFile& pin) {
  std::error_code ec;
  const auto tmp = stdfs::temp_directory_path(ec);
  auto made = ec ? std::nullopt : ScratchFolder::create(tmp, "kavro-web-app-pin-");
  if (!made) return std::unexpected(std::string("cannot create a Web App pin workspace"));
  const ScratchFolder workspace(std::move(*made));
  const auto checkout = workspace.path() / "tree";
  const std::string& checkout_text = checkout.native();
  if (!text::is_valid_utf8(checkout_text) || checkout_text.empty() || checkout_text.starts_with('-')) {
    return std::unexpected(std::string("a Web App pin path is not a usable filesystem path"));
  }
  // "--" ends the options, so a repository text starting with a dash is not read as one. This runs
  // in the workspace because the checkout folder does not exist yet.
  if (auto r = run_pin_git(workspace.path(), {"clone", "--", pin.repository, checkout_text}); !r) {
    return std::unexpected(r.error());
  }
  // Fails when the clone did not bring the object or it does not lead to a commit, before the work
  // tree is switched.
  if (auto r = run_pin_git(checkout, {"cat-file", "-e", pin.commit + "^{commit}"}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run_pin_git(checkout, {"checkout", "--force", "--detach", pin.commit}); !r) {
    return std::unexpected(r.error());
  }
  // Must follow the checkout: until then the index describes the branch the clone picked, not the
  // pinned commit.
  auto listed = run_pin_git(checkout, {"ls-files", "-s"});
  if (!listed) return std::unexpected(listed.error());
  std::string_view rest(*listed);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // 120000 is Git's mode for a symlink and 160000 for a submodule. The path follows the tab
    // after mode, hash and stage. The walk would miss both, as it sees an ordinary file for the
    // link and a plain folder for the submodule.
    if (line.size() > 6 && (line.starts_with("120000 ") || line.starts_with("160000 "))) {
      const auto tab = line.find('\t');
      const auto path = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
      return std::unexpected(fmt::format("pinned Web App contains a symlink or submodule at {}", path));
    }
  }
  auto files = read_pinned_tree(checkout);
  if (!files) return std::unexpected(files.error());
  for (const char* required : {"package.json", "pnpm-lock.yaml"}) {
    if (!files->contains(required)) return std::unexpected(fmt::format("pinned Web App is missing {}", required));
  }
  // The map is sorted by bytes, so one lookup is enough. With "src-old/a" and "src/main.ts" it
  // lands on "src/main.ts", because '-' sorts before '/'. With no file under src/ it lands on a
  // later key such as "tsconfig.json", or on the end, and the test below refuses both.
  const auto src = files->lower_bound("src/");
  if (src == files->end() || !src->first.starts_with("src/")) {
    return std::unexpected(std::string("pinned Web App has no file under src/"));
  }
  return files;
}

}  // namespace kavro::module_web_app
