/*
 * Turns a request into one JSON value or a finished error response. read_json_body runs the
 * content type test, the buffering and the parse in turn and stops at the first failure, so a body
 * of the wrong type is never buffered here. The 422 builder is shared with the header's
 * read_json_body_as, which gives repeated members and failed record decodes the same form of
 * answer.
 */
#include "http/json_body.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/reader_texts.hpp"
#include "text/utf8.hpp"

namespace kavro::http {
namespace {

// Expects the media type with its parameters and outer blanks already cut off, as
// is_json_content_type passes it.
bool json_body_subtype(std::string_view essence) {
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (iequals(type, "application") && iequals(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  // The suffix needs something before it: "application/problem+json" passes, while the subtype of
  // "application/+json" is just the five suffix characters and fails.
  return subtype.size() > kSuffix.size() && iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  return json_body_subtype(text::trim_unicode(content_type.substr(0, content_type.find(';'))));
}

Response json_body_shape_refusal(std::string_view detail) {
  return Response::text(422, fmt::format("{}: {}", kJsonShapeRefusal, detail));
}

boost::asio::awaitable<std::expected<json::Value, Response>> read_json_body(Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    co_return std::unexpected(Response::text(415, std::string(kJsonContentTypeRefusal)));
  }
  auto buffered = co_await request.buffer_body(request.body_limit());
  if (!buffered) {
    const bool too_large = buffered.error().kind == BodyError::Kind::kTooLarge;
    co_return std::unexpected(Response::text(
        too_large ? 413 : 400,
        fmt::format("{}: {}", kBodyBufferRefusal, too_large ? "length limit exceeded" : buffered.error().detail)));
  }
  // Relies on the buffering above having succeeded.
  auto value = json::read(request.body());
  if (!value) {
    // A repeated member is JSON; it is the record that cannot take it.
    if (value.error().code == json::ReadErrc::kDuplicateMember) {
      // Worded as the record readers word a repeat ("duplicate field `a`").
      std::string detail = value.error().text();
      constexpr std::string_view kReaderWord = "duplicate member";
      // Only the leading words are swapped, so whatever follows them is kept; a text that starts
      // differently goes out unchanged.
      if (detail.starts_with(kReaderWord)) detail.replace(0, kReaderWord.size(), "duplicate field");
      co_return std::unexpected(json_body_shape_refusal(detail));
    }
    co_return std::unexpected(Response::text(400, fmt::format("{}: {}", kJsonSyntaxRefusal, value.error().text())));
  }
  co_return std::move(*value);
}

}  // namespace kavro::http
