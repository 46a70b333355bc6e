/*
 * Reads a document's text for a tool, either the file itself or the text converted from it, within
 * a byte limit. read_document_text picks one of two paths: read_canonical goes through the granted
 * file read, and read_converted loads the conversion row and then its view. Both yield a
 * DocumentText, and only the converted path attaches the view. Failures come back as text meant
 * for the tool's answer.
 */
#include "document/document_read.hpp"

#include <fmt/format.h>

#include "conversion/conversion_row.hpp"
#include "conversion/conversion_view.hpp"
#include "repo/granted_read.hpp"
#include "text/utf8.hpp"

namespace kavro::document {
namespace {

using repo::RepoCommitError;

std::string canonical_error(std::string_view tool, const RepoCommitError& error) {
  switch (error.kind()) {
    case RepoCommitError::Kind::kUnauthorizedRead:
      return fmt::format("{}: file_read_not_permitted", tool);
    case RepoCommitError::Kind::kTooLarge:
      return fmt::format(
          "{}: file exceeds {} bytes; raise Settings → Files → "
          "Size or use a smaller file",
          tool, error.number());
    default:
      return fmt::format("{}: {}", tool, error.text());
  }
}

boost::asio::awaitable<std::expected<DocumentText, std::string>> read_canonical(
    std::string_view tool, std::string_view path, std::uint64_t max_bytes, const request::RequestSession& session) {
  // An owned copy that lives in the coroutine frame for as long as the read is awaited.
  const std::string file_path(path);
  auto bytes = co_await repo::read_granted_file(session, file_path, max_bytes);
  if (!bytes) co_return std::unexpected(canonical_error(tool, bytes.error()));
  // A successful read without a value means there is no such file, which is kept apart from a
  // refused or failed read.
  if (!bytes->has_value()) co_return std::unexpected(fmt::format("{}: not_found", tool));
  if (!text::is_valid_utf8(**bytes)) co_return std::unexpected(fmt::format("{}: file is not UTF-8 text", tool));
  co_return DocumentText{std::move(**bytes), std::nullopt};
}

std::string not_ready(std::string_view tool, std::string_view state) {
  return fmt::format("{}: converted text is not ready ({})", tool, state);
}

boost::asio::awaitable<std::expected<DocumentText, std::string>> read_converted(
    std::string_view tool, std::string_view path, std::uint64_t max_bytes, const request::RequestSession& session) {
  auto row = co_await conversion::load_conversion_row(session, path);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto view = co_await conversion::read_converted_text(*row, session, path);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (!view->is_object()) co_return std::unexpected(not_ready(tool, "unavailable"));
  const auto* state = view->find("state");
  if (state == nullptr || !state->is_string()) co_return std::unexpected(not_ready(tool, "unavailable"));
  // Any state but "ready" is refused and named in the message: a state of "pending" gives "<tool>:
  // converted text is not ready (pending)".
  if (state->as_string() != "ready") co_return std::unexpected(not_ready(tool, state->as_string()));
  const auto* body = view->find("body");
  if (body == nullptr || !body->is_string()) {
    co_return std::unexpected(fmt::format("{}: converted text is unavailable", tool));
  }
  // Size is counted in bytes, and a text of exactly max_bytes is still accepted. The check comes
  // after the text is loaded, whereas read_canonical hands the limit to the read itself.
  if (body->as_string().size() > max_bytes) {
    co_return std::unexpected(fmt::format("{}: converted text exceeds the configured document read size", tool));
  }
  // The text is copied because body points into the view, which is moved into the result next and
  // keeps its own body.
  std::string text = body->as_string();
  co_return DocumentText{std::move(text), std::move(*view)};
}

}  // namespace

// The name and path are views and the session a reference, so the caller must keep all three alive
// until the awaited read finishes.
boost::asio::awaitable<std::expected<DocumentText, std::string>> read_document_text(
    std::string_view tool_name, std::string_view path, std::uint64_t max_bytes, const request::RequestSession& session,
    DocumentRepresentation representation) {
  // Every representation other than kCanonical takes the converted path.
  if (representation == DocumentRepresentation::kCanonical) {
    auto read = co_await read_canonical(tool_name, path, max_bytes, session);
    co_return read;
  }
  auto read = co_await read_converted(tool_name, path, max_bytes, session);
  co_return read;
}

}  // namespace kavro::document
