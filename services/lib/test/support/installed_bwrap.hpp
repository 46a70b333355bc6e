#pragma once
// The installed bubblewrap's version: the floor the tests run the local
// tools under, as the local stack sets it.

#include <string>

#include "proc/process_runner.hpp"

namespace kavro::test {

inline std::string installed_bwrap_version() {
  proc::Command c;
  c.program = "/usr/bin/bwrap";
  c.args = {"--version"};
  auto out = proc::run(c);
  if (!out || out->exit_code != 0 || !out->out.starts_with("bubblewrap ")) return "0.0.0";
  std::string v = out->out.substr(std::string_view("bubblewrap ").size());
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

}  // namespace kavro::test
