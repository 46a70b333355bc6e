#pragma once
// The parse operation of the in-process road for a tool whose record has a
// reader: the reader's text behind "<called name>: invalid arguments: ".

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // complete type: an inline function reads a json value

#include "tool_kit/arguments_error.hpp"

namespace kavro::tool_kit {

template <class Args, auto Read>
[[nodiscard]] std::expected<Args, std::string> parse_record(std::string_view called_name, nlohmann::json arguments) {
  auto args = Read(arguments);
  if (!args) return std::unexpected(in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

}  // namespace kavro::tool_kit
