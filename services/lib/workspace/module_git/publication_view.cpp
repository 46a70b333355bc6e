/*
 * Builds one page of a candidate's entries whose serialized answer stays within the byte bound.
 * The fixed fields are filled and measured first, then entries are added one at a time and the
 * whole answer is serialized again after each, so the page stops at the first entry that no longer
 * fits. The progress fields are part of the measured text and have to be brought up to date before
 * every measurement.
 */
#include "module_git/publication_view.hpp"

#include "json/writer.hpp"
#include "module_git/source_publication.hpp"

namespace kavro::module_git {
namespace {

json::Value optional_number(const std::optional<std::uint64_t>& n) {
  return n ? json::Value::number(std::to_string(*n)) : json::Value();
}

// With offset 32 and total 50, showing 10 entries gives next_offset 42 and an incomplete page;
// showing 18 reaches 50, so next_offset is empty and complete is true.
void set_progress(PublicationView& view, std::uint64_t shown) {
  const std::uint64_t end = view.offset + shown;
  view.next_offset = end < view.total ? std::optional<std::uint64_t>(end) : std::nullopt;
  view.complete = end == view.total;
}

}  // namespace

json::Value publication_view_json(const PublicationView& v) {
  return json::Value::object({
      {"branch", json::Value::string(v.branch), {}},
      {"commit", v.commit ? json::Value::string(*v.commit) : json::Value(), {}},
      {"complete", json::Value::boolean(v.complete), {}},
      {"entries", json::Value::array(v.entries), {}},
      {"mode", json::Value::string(v.mode), {}},
      {"next_offset", optional_number(v.next_offset), {}},
      {"offset", json::Value::number(std::to_string(v.offset)), {}},
      {"published", json::Value::boolean(v.published), {}},
      {"repository", json::Value::string(v.repository), {}},
      {"review", json::Value::string(v.review), {}},
      {"total", json::Value::number(std::to_string(v.total)), {}},
  });
}

bool view_fits_response(const PublicationView& view) {
  const json::Value answer = json::Value::object({{"publication", publication_view_json(view), {}}});
  return json::write_sorted(answer).size() <= kViewResponseBound;
}

std::expected<PublicationView, git_run::ModuleGitError> build_publication_view(
    const GitSettings& settings, std::string mode, std::optional<std::string> commit, std::string review,
    bool published, const std::vector<json::Value>& entries, std::uint64_t offset, std::uint64_t limit) {
  // An offset equal to the size is accepted and gives an empty, complete page, so an empty list
  // can be viewed from offset 0.
  if (limit < 1 || limit > kMaxViewLimit || offset > entries.size()) {
    return std::unexpected(publication_error("inspection limit must be 1..64 and offset must be within total"));
  }
  PublicationView view;
  view.mode = std::move(mode);
  view.commit = std::move(commit);
  view.review = std::move(review);
  view.repository = settings.repository;
  view.branch = settings.branch;
  view.published = published;
  view.total = entries.size();
  view.offset = offset;
  set_progress(view, 0);
  // Measured before any entry is added, so a failure here is due to the fixed fields alone, and a
  // smaller limit would not help.
  if (!view_fits_response(view)) {
    return std::unexpected(
        publication_error("inspection receipt exceeds the response bound; inspection is incomplete"));
  }
  for (std::uint64_t i = offset; i < entries.size() && view.entries.size() < limit; ++i) {
    view.entries.push_back(entries[i]);
    set_progress(view, view.entries.size());
    if (view_fits_response(view)) continue;
    view.entries.pop_back();
    // An empty page here would return the same offset as next_offset, and a caller that follows it
    // would never advance, so an entry too large by itself is an error.
    if (view.entries.empty()) {
      return std::unexpected(
          publication_error("inspection entry exceeds the response bound; inspection is incomplete"));
    }
    // The progress still counts the entry just taken back; recomputing it makes next_offset point
    // at that entry, which then opens the next page.
    set_progress(view, view.entries.size());
    view.complete = false;
    break;
  }
  return view;
}

}  // namespace kavro::module_git
