#pragma once
// The checks an upload-pack exchange passes before git's back end sees it:
// every wanted object is one the repository advertises, and the repository
// holds no more objects than the bound; and the decoding of a gzip request
// body through /usr/bin/gzip within the request limit. Blocking: callers on
// the runtime use its blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro::hosted_git_backend {

// The largest request body, as received and as decoded.
inline constexpr std::size_t kRequestLimit = 4194304;

struct UploadRefusal {
  enum class Kind {
    kWantNotAdvertised,  // a want names an object no ref names, or the pkt-lines do not read
    kTooManyObjects,
    kCountFailed,
    kCheckFailed,  // `text`: git's failure
  };
  Kind kind = Kind::kCheckFailed;
  std::string text;

  friend bool operator==(const UploadRefusal&, const UploadRefusal&) = default;
};

struct BodyFailure {
  bool too_large = false;  // else undecodable
  bool gzip = false;       // the request declared exactly "gzip"

  friend bool operator==(const BodyFailure&, const BodyFailure&) = default;
};

using UploadFailure = std::variant<UploadRefusal, BodyFailure>;

// The want ids of an upload-pack body (lower case, in order), or
// WantNotAdvertised when its pkt-lines do not read.
[[nodiscard]] std::expected<std::vector<std::string>, UploadRefusal> read_want_ids(std::string_view body);

// The object ids that open the lines of `show-ref --head --dereference`.
[[nodiscard]] std::vector<std::string> advertised_ids(std::string_view show_ref_output);

// The sum of the count: and in-pack: lines of `count-objects -v`; nothing
// when one does not read as a number.
[[nodiscard]] std::optional<std::uint64_t> counted_objects(std::string_view count_objects_output);

// Wants checked against the refs (when there are any), then the object count
// against `bound`.
[[nodiscard]] std::expected<void, UploadRefusal> check_hosted_objects(const std::filesystem::path& git_dir,
                                                                      std::string_view body, std::uint64_t bound);

inline constexpr std::string_view kGzipProgram = "/usr/bin/gzip";

// The body decoded (no encoding, or exactly "gzip") within kRequestLimit.
// gzip (`gzip_program`, run with -dc) is stopped as soon as its output
// passes the limit, so a small body that expands without end costs no more
// than the limit's worth of work.
[[nodiscard]] std::expected<std::string, BodyFailure> decode_upload_body(std::string body,
                                                                         const std::optional<std::string>& encoding,
                                                                         std::string_view gzip_program = kGzipProgram);

// decode_upload_body, then check_hosted_objects on what it gave; the decoded body.
[[nodiscard]] std::expected<std::string, UploadFailure> check_upload_body(const std::filesystem::path& git_dir,
                                                                          std::string body,
                                                                          const std::optional<std::string>& encoding,
                                                                          std::uint64_t bound);

}  // namespace kavro::hosted_git_backend
