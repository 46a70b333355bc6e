#pragma once
// EnvConfig: the configuration every program reads from its environment
// (after the environment file is applied). Texts are taken as they are:
// no trimming, no emptiness check.

#include <string>

namespace kavro::config {

// Where the service listens when MCP_BIND is unset.
inline constexpr const char* kDefaultMcpBind = "127.0.0.1:7878";

struct EnvConfig {
  std::string customer;                    // KAVRO_CUSTOMER
  std::string module_root;                 // MODULE_ROOT
  std::string surreal_user;                // SURREAL_USER
  std::string surreal_pass;                // SURREAL_PASS
  std::string surreal_endpoint;            // SURREAL_ENDPOINT
  std::string surreal_namespace;           // SURREAL_NAMESPACE
  std::string surreal_database;            // SURREAL_DATABASE
  std::string mcp_bind = kDefaultMcpBind;  // MCP_BIND
};

// An independent copy (the record owns its texts, so this is a plain copy).
[[nodiscard]] inline EnvConfig clone_config(const EnvConfig& config) { return config; }
[[nodiscard]] inline std::string module_root_copy(const EnvConfig& config) { return config.module_root; }

}  // namespace kavro::config
