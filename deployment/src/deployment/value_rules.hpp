#pragma once
// The value rules of module manifests and releases: digest texts, full git
// object ids, logical names, module addresses, safe relative paths and exact
// remote repository identities, plus the byte order that lists are sorted by.

#include <string_view>
#include <vector>

namespace kavro::deployment {

// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_digest_text(std::string_view text);
// Exactly 40 characters of 0-9 and a-f.
[[nodiscard]] bool is_full_object_id(std::string_view text);
// At most 200 characters; runs of a-z and 0-9 joined by single hyphens.
[[nodiscard]] bool is_logical_name(std::string_view text);
// Logical names joined by single solidi.
[[nodiscard]] bool is_module_address(std::string_view text);
// Not empty, no leading or trailing solidus, no reverse solidus, no C0 or C1
// control character or DEL, no empty, "." or ".." segment.
[[nodiscard]] bool is_safe_manifest_path(std::string_view text);
// No Unicode white space, no "#" or "?", and starting with "https://" or
// "ssh://", or with "git@" and holding a colon.
[[nodiscard]] bool is_exact_remote_repository(std::string_view text);

// The segments of a path between single solidi, empty ones kept ("a//b" is
// "a", "", "b").
[[nodiscard]] std::vector<std::string_view> path_segments(std::string_view path);

// No path equals another or continues another after a solidus ("a" and
// "a/b" conflict; "a" and "a-b" do not).
[[nodiscard]] bool is_component_distinct(std::vector<std::string_view> paths);

// Unsigned byte order in which a proper prefix comes first.
[[nodiscard]] bool bytewise_less(std::string_view a, std::string_view b);

}  // namespace kavro::deployment
