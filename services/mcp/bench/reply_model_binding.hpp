#pragma once
// The bot benches' one set-up step: the root's agents.reply bound to a
// messages connection whose base the bench points at its scripted server.

#include <optional>
#include <string>

#include "audit_call_world.hpp"

namespace kavro::bench {

// Saves connection `id` (labelled `label`) and selects it for agents.reply;
// the text of the first step that failed, if any.
inline std::optional<std::string> bind_reply_model(const tool_kit::ServiceContext& admin, const std::string& id,
                                                   const std::string& label) {
  if (!test::run_builtin(admin, "ai_integration",
                         {{"module", "root"},
                          {"action", "save_connection"},
                          {"connection_id", id},
                          {"label", label},
                          {"adapter", "anthropic"},
                          {"secret", "sk-bench"}})
           .has_value()) {
    return "the connection was not saved";
  }
  if (!test::run_builtin(admin, "ai_integration",
                         {{"module", "root"},
                          {"action", "select_feature"},
                          {"feature_key", "agents.reply"},
                          {"connection_id", id},
                          {"model", "claude-sonnet-5"}})
           .has_value()) {
    return "the connection was not selected";
  }
  return std::nullopt;
}

}  // namespace kavro::bench
