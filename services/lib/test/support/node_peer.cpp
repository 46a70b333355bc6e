/*
 * Runs a node script from a folder under tools to its end and hands back its first output line as
 * parsed JSON; a failed run or an unreadable line becomes an exception.
 */
#include "node_peer.hpp"

#include <chrono>
#include <stdexcept>

#include "proc/process_runner.hpp"
#include "run_mark.hpp"
#include "source_dir.hpp"

namespace kavro::test {

nlohmann::json run_node_peer(std::string_view folder, std::string_view script, std::vector<std::string> args,
                             std::chrono::seconds timeout) {
  const auto tool = source_dir() / "tools" / folder;
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(tool / script).string()};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.env = proc::base_environment();
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  pass_on_run_mark(cmd.env);
  cmd.cwd = tool;
  cmd.timeout = timeout;
  auto out = proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
  // Without a line feed find() gives npos and substr() takes the whole output. The parser is told
  // not to throw, so bad text comes back discarded and the throw below can quote both streams.
  auto parsed = nlohmann::json::parse(out->out.substr(0, out->out.find('\n')), nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("peer printed no report: " + out->out + out->err);
  return parsed;
}

}  // namespace kavro::test
