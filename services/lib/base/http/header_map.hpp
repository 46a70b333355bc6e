#pragma once
// HTTP header fields of a server request or response: names compare without
// regard to case, order and repeated fields are kept as received.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::http {

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field (a repeated name keeps both).
  void add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  // The first value of `name`.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, for header names and tokens.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// True when the comma-separated header `value` lists `token` (ignoring case
// and blanks), e.g. `connection: keep-alive, Upgrade` lists "upgrade".
[[nodiscard]] bool lists_token(std::string_view value, std::string_view token);

}  // namespace kavro::http
