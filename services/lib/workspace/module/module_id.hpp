#pragma once
// The value types that name a module: its id, its incarnation (one lifetime
// of the id) and the pair of both. Texts are checked by module_address.hpp
// before they become these types.

#include <compare>
#include <string>
#include <string_view>

namespace kavro::module {

class ModuleId {
 public:
  ModuleId() = default;
  explicit ModuleId(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }
  auto operator<=>(const ModuleId&) const = default;

 private:
  std::string text_;
};

class ModuleIncarnation {
 public:
  ModuleIncarnation() = default;
  explicit ModuleIncarnation(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }
  auto operator<=>(const ModuleIncarnation&) const = default;

 private:
  std::string text_;
};

struct ModuleRef {
  ModuleId module;
  ModuleIncarnation incarnation;
  auto operator<=>(const ModuleRef&) const = default;

  // "{module}@{incarnation}".
  [[nodiscard]] std::string text() const { return module.text() + "@" + incarnation.text(); }
};

}  // namespace kavro::module
