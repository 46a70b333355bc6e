/*
 * Decides whether an upload request may reach the back end. check_upload_body first decodes the
 * body, since the ids can be read only from plain bytes, then check_hosted_objects compares the
 * wanted ids with the refs git lists and the repository's object count with a bound. The first
 * failure ends the checks and tells its kind; on success the caller gets the decoded body back.
 * The git calls and gzip run as child processes, so each call can take noticeable time.
 */
#include "hosted_git_backend/upload_checks.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

#include "hosted_git/hosted_git_runner.hpp"
#include "hosted_git_backend/object_id.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_backend {
namespace {

constexpr const char* kBackendGit = "/usr/lib/git-core/git";

UploadRefusal refusal(UploadRefusal::Kind kind, std::string text = {}) { return UploadRefusal{kind, std::move(text)}; }

// Splits on runs of white space and returns views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) ++pos;
    const auto start = pos;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) == 0) ++pos;
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A carriage return is removed only before a line feed; a last line without one keeps it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole text must be a number in `base`: one leading plus sign is accepted, while a minus
// sign, a blank, a trailing character or a value over 64 bits gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<proc::Output, std::string> run_backend_git(const std::filesystem::path& git_dir,
                                                         std::vector<std::string> args) {
  // The hosted runner's cleared environment: no system or user configuration,
  // no prompt, none of the service's own variables.
  auto command = hosted_git::hosted_git_command();
  command.program = kBackendGit;
  command.args = {"--git-dir", git_dir.string()};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto out = proc::run(command);
  if (!out)
    return std::unexpected(out.error().detail.empty() ? std::string("git could not be started") : out.error().detail);
  return std::move(*out);
}

// A negative exit code stands for an end by signal here, and the signal's number is reported in
// its place.
std::string status_text(const proc::Output& out) {
  if (out.exit_code >= 0) return "git status exit status: " + std::to_string(out.exit_code);
  return "git status signal: " + std::to_string(out.term_signal);
}

}  // namespace

// Reads git's pkt-lines: four hexadecimal digits give a length that includes these four. "0032want
// " with a 40-digit id and a line feed is 4 + 5 + 40 + 1 = 50 bytes, which is hexadecimal 32. One
// malformed line refuses the whole body.
std::expected<std::vector<std::string>, UploadRefusal> read_want_ids(std::string_view body) {
  std::vector<std::string> wants;
  const auto bad = std::unexpected(refusal(UploadRefusal::Kind::kWantNotAdvertised));
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < 4) return bad;
    const auto length = parse_unsigned(body.substr(pos, 4), 16);
    if (!length) return bad;
    // 0 and 1 are markers without a payload, so only their four digits are skipped.
    if (*length <= 1) {
      pos += 4;
      continue;
    }
    // 2 and 3 are shorter than the length field itself, and the subtraction below would wrap; a
    // length past the end of the body is a cut-off line.
    if (*length < 4 || *length > body.size() - pos) return bad;
    auto payload = body.substr(pos + 4, *length - 4);
    pos += *length;
    if (!text::is_valid_utf8(payload)) return bad;
    while (payload.ends_with('\n') || payload.ends_with('\r')) payload.remove_suffix(1);
    const auto w = words(payload);
    if (w.empty() || w[0] != "want") continue;
    // Whatever follows the id, such as the capabilities on the first want line, is ignored.
    auto id = w.size() > 1 ? parse_object_id(w[1]) : std::nullopt;
    if (!id) return bad;
    wants.push_back(std::move(*id));
  }
  return wants;
}

std::vector<std::string> advertised_ids(std::string_view show_ref_output) {
  std::vector<std::string> ids;
  for (auto line : output_lines(show_ref_output)) {
    const auto w = words(line);
    if (w.empty()) continue;
    // The first word of a line is the id and the ref name after it is not needed; lines that start
    // otherwise are skipped.
    if (auto id = parse_object_id(w[0])) ids.push_back(std::move(*id));
  }
  return ids;
}

// Adds loose and packed objects: "count: 12" and "in-pack: 300" give 312. Other lines are skipped,
// and output with neither line gives 0.
std::optional<std::uint64_t> counted_objects(std::string_view count_objects_output) {
  std::uint64_t sum = 0;
  for (auto line : output_lines(count_objects_output)) {
    if (line.size() <= 5) continue;
    std::string_view rest;
    if (line.starts_with("count:")) {
      rest = line.substr(6);
    } else if (line.starts_with("in-pack:")) {
      rest = line.substr(8);
    } else {
      continue;
    }
    auto n = parse_unsigned(text::trim_unicode(rest), 10);
    if (!n) return std::nullopt;
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // bound.
    sum = *n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + *n;
  }
  return sum;
}

std::expected<void, UploadRefusal> check_hosted_objects(const std::filesystem::path& git_dir, std::string_view body,
                                                        std::uint64_t bound) {
  auto wants = read_want_ids(body);
  if (!wants) return std::unexpected(wants.error());
  // A body without wants needs no list of refs, but its repository is still counted below.
  if (!wants->empty()) {
    auto listed = run_backend_git(git_dir, {"show-ref", "--head", "--dereference"});
    if (!listed) return std::unexpected(refusal(UploadRefusal::Kind::kCheckFailed, listed.error()));
    // show-ref exits with 1 when it finds no ref, as in an empty repository. That is no failed
    // check: the list is then empty and the first want is refused.
    if (listed->exit_code != 0 && listed->exit_code != 1) {
      auto err = hosted_git::git_output_text(listed->err);
      return std::unexpected(
          refusal(UploadRefusal::Kind::kCheckFailed, err.empty() ? status_text(*listed) : std::move(err)));
    }
    const auto ids = advertised_ids(listed->out);
    const std::set<std::string, std::less<>> advertised(ids.begin(), ids.end());
    for (const auto& want : *wants) {
      // Both sides went through parse_object_id, so a want in upper case still matches.
      if (!advertised.contains(want)) return std::unexpected(refusal(UploadRefusal::Kind::kWantNotAdvertised));
    }
  }
  auto counted = run_backend_git(git_dir, {"count-objects", "-v"});
  if (!counted || !counted->success()) return std::unexpected(refusal(UploadRefusal::Kind::kCountFailed));
  const auto total = counted_objects(counted->out);
  if (!total) return std::unexpected(refusal(UploadRefusal::Kind::kCountFailed));
  // A repository with exactly `bound` objects passes.
  if (*total > bound) return std::unexpected(refusal(UploadRefusal::Kind::kTooManyObjects));
  return {};
}

std::expected<std::string, BodyFailure> decode_upload_body(std::string body, const std::optional<std::string>& encoding,
                                                           std::string_view gzip_program) {
  const bool gzip = encoding && *encoding == "gzip";
  // The limit holds for the body as sent, before a process is started for it, and again for the
  // decoded bytes below. The first flag of BodyFailure is set for size alone, the second when the
  // encoding is gzip.
  if (body.size() > kRequestLimit) return std::unexpected(BodyFailure{true, gzip});
  if (!encoding) return body;
  // The comparison is exact, so "GZIP" or "x-gzip" is refused like an unknown encoding.
  if (!gzip) return std::unexpected(BodyFailure{false, false});
  proc::Command command;
  command.program = std::string(gzip_program);
  command.args = {"-dc"};
  command.env = proc::base_environment();
  command.stdin_data = std::move(body);
  // One byte over the limit ends the run: the decoded body is too large,
  // and the rest of a gzip bomb is never inflated.
  command.out_limit = proc::StreamLimit{kRequestLimit, proc::Overflow::kFailRun};
  command.timeout = std::chrono::seconds(60);
  auto out = proc::run(command);
  if (!out) return std::unexpected(BodyFailure{false, true});
  // Tested before the exit status, because a run ended for its size would otherwise be reported as
  // a gzip failure.
  if (out->overflowed || out->out_truncated || out->out.size() > kRequestLimit) {
    return std::unexpected(BodyFailure{true, true});
  }
  if (!out->success()) return std::unexpected(BodyFailure{false, true});
  return std::move(out->out);
}

std::expected<std::string, UploadFailure> check_upload_body(const std::filesystem::path& git_dir, std::string body,
                                                            const std::optional<std::string>& encoding,
                                                            std::uint64_t bound) {
  auto decoded = decode_upload_body(std::move(body), encoding);
  if (!decoded) return std::unexpected(UploadFailure(decoded.error()));
  auto checked = check_hosted_objects(git_dir, *decoded, bound);
  if (!checked) return std::unexpected(UploadFailure(checked.error()));
  // The decoded bytes, not the ones the client sent, so a content encoding or length from the
  // request no longer describes a body that was compressed.
  return std::move(*decoded);
}

}  // namespace kavro::hosted_git_backend
