#pragma once
// Request-scoped values that layers hand to handlers (the caller a door
// layer resolved, a deadline): one value per type.

#include <any>
#include <map>
#include <typeindex>
#include <utility>

namespace kavro::http {

class RequestExtensions {
 public:
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The stored value of type T, or nullptr.
  template <class T>
  [[nodiscard]] const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  [[nodiscard]] T* get() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::type_index, std::any> values_;
};

}  // namespace kavro::http
