#pragma once
// A pack's dependencies and web section: the values `depends` and `web` that
// both the manifest and the pack book hold, their readers (text and document
// forms), the pretty members the file writers print and the byte-ordered
// members of the pack tool's reply values.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "pack/record_form.hpp"

namespace kavro::pack {

struct Depend {
  std::string id;
  std::string version;  // a requirement: "*", ">=X.Y.Z" or "=X.Y.Z", checked elsewhere
  friend bool operator==(const Depend&, const Depend&) = default;
};

struct WebRepo {
  std::string repository;
  std::string path;
  friend bool operator==(const WebRepo&, const WebRepo&) = default;
};

struct WebView {
  std::string id;
  std::string label;
  bool is_public = false;
  bool hidden = false;
  std::optional<std::string> audience;
  friend bool operator==(const WebView&, const WebView&) = default;
};

struct Web {
  std::optional<std::string> screens;
  std::optional<WebRepo> frontend;
  std::vector<std::string> packages;
  std::vector<WebView> views;
  friend bool operator==(const Web&, const Web&) = default;
};

// The value of a `web` key: null is no web section. `node` comes from
// text read with repeats kept (deserialize_web) or from a parsed document
// (deserialize_web_value); failures are the shared reader messages.
[[nodiscard]] std::expected<std::optional<Web>, RecordFault> deserialize_web(const json::Value& node);
[[nodiscard]] std::expected<std::optional<Web>, RecordFault> deserialize_web_value(const json::Value& node);
// The value of a `depends` key, an array of dependencies.
[[nodiscard]] std::expected<std::vector<Depend>, RecordFault> deserialize_depend(const json::Value& node);
[[nodiscard]] std::expected<std::vector<Depend>, RecordFault> deserialize_depends_value(const json::Value& node);
// Both forms, for the readers of the containing records.
[[nodiscard]] std::expected<std::optional<Web>, RecordFault> read_web(const json::Value& node, RecordForm form);
[[nodiscard]] std::expected<std::vector<Depend>, RecordFault> read_depends(const json::Value& node, RecordForm form);

// Append the member to an object whose members are printed in stored order:
// "web" is null or the section with `screens`, `frontend`, `packages` and
// `views` each only when present or not empty, a view's `audience` only when
// present; "depends" always, "[]" when empty.
void write_web_field(json::Value& object, const std::optional<Web>& web);
void write_depends_field(json::Value& object, const std::vector<Depend>& depends);

// The same members set into a reply object kept in byte order, every nested
// object in byte order as well; an existing member of the name is replaced.
void serialize_pack_web(json::Value& object, const std::optional<Web>& web);
void serialize_pack_depends(json::Value& object, const std::vector<Depend>& depends);

}  // namespace kavro::pack
