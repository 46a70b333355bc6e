/*
 * Builds the text of the browser configuration script. Three entry points, for the placed root, a
 * module under it and an exported module, derive the URLs and the browser state namespace, gather
 * them in a BrowserConfig and pass it to render_config_script, which writes the object line by
 * line. Nothing is kept between calls. BrowserConfig holds only views, so the derived strings stay
 * in named locals until rendering has returned its own string.
 */
#include "serve/browser_config.hpp"

#include <fmt/format.h>

#include "text/trailing_slashes.hpp"

namespace kavro::serve {
namespace {

void append_script_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append(fmt::format("\\u{:04x}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Only the value is escaped. The key is written bare, so it has to be a valid JavaScript property
// name.
void append_script_text_line(std::string& out, std::string_view key, std::string_view value) {
  out.append("  ").append(key).append(": ");
  append_script_string(out, value);
  out.append(",\n");
}

void replace_first_text(std::string& text, std::string_view from, std::string_view to) {
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string render_config_script(const BrowserConfig& c) {
  std::string out = "window.__KAVRO__ = {\n";
  append_script_text_line(out, "browserStateNamespace", c.browser_state_namespace);
  append_script_text_line(out, "moduleTarget", c.module_target);
  if (c.module_name) append_script_text_line(out, "moduleName", *c.module_name);
  append_script_text_line(out, "rootModule", c.root_module);
  append_script_text_line(out, "namespace", c.ns);
  append_script_text_line(out, "database", c.database);
  // Three states: an absent value gives undefined, otherwise the flag itself decides between true
  // and false.
  out.append("  provisioned: ").append(!c.provisioned ? "undefined" : *c.provisioned ? "true" : "false").append(",\n");
  append_script_text_line(out, "surrealUrl", c.surreal_url);
  append_script_text_line(out, "appRpcUrl", c.app_rpc_url);
  append_script_text_line(out, "mcpOAuthIssuer", c.mcp_oauth_issuer);
  append_script_text_line(out, "mcpOAuthClientId", c.mcp_oauth_client_id);
  append_script_text_line(out, "mcpHttpUrl", c.mcp_http_url);
  out.append("  mcpToken: undefined,\n  mcpRefreshToken: undefined,\n  mcpTokenExpiresAt: undefined\n};\n");
  return out;
}

std::string database_rpc_url(std::string_view url) {
  std::string out(text::without_trailing_slashes(url));
  if (!out.ends_with("/rpc")) out.append("/rpc");
  return out;
}

std::string with_websocket_schemes(std::string_view text) {
  std::string out(text);
  replace_first_text(out, "https://", "wss://");
  replace_first_text(out, "http://", "ws://");
  return out;
}

std::string app_rpc_url(std::string_view base, std::string_view module) {
  return fmt::format("{}/api/app/{}/rpc", with_websocket_schemes(text::without_trailing_slashes(base)), module);
}

std::string root_config_script(std::string_view surreal_public_url, std::string_view mcp_public_url,
                               std::string_view oauth_client_id, std::string_view database) {
  const auto state_ns = fmt::format("local:{}:{}", "root", database);
  const auto surreal = database_rpc_url(surreal_public_url);
  const auto app = app_rpc_url(mcp_public_url, "root");
  // The initialisers follow the field order of BrowserConfig. Nearly all are string views, so two
  // swapped ones would still compile. mcp_public_url fills both the issuer and the MCP address;
  // the provisioned state is left undefined.
  return render_config_script(BrowserConfig{state_ns, "root", std::nullopt, "root", "root", database, std::nullopt,
                                            surreal, app, mcp_public_url, oauth_client_id, mcp_public_url});
}

// The module's own name serves as target and as database namespace, while rootModule stays "root".
// Module "a" on database "main" gets the state namespace "local:a:main".
std::string module_config_script(const ServingConfig& serving, std::string_view module, std::optional<bool> provisioned,
                                 std::optional<std::string_view> name) {
  const auto& database = serving.env.surreal_database;
  const auto state_ns = fmt::format("local:{}:{}", module, database);
  const auto surreal = database_rpc_url(serving.surreal_public_url);
  const auto app = app_rpc_url(serving.mcp_public_url, module);
  return render_config_script(BrowserConfig{state_ns, module, name, "root", module, database, provisioned, surreal, app,
                                            serving.oauth_issuer, serving.oauth_client_id,
                                            text::without_trailing_slashes(serving.mcp_public_url)});
}

// Differs from module_config_script in the "export:" prefix, which keeps the browser state
// namespace apart from that of a local module of the same name, in naming the bound module's id as
// rootModule, and in reporting provisioned as true.
std::string export_config_script(const ServingConfig& serving, std::string_view module, const ExportBinding& binding) {
  const auto& database = serving.env.surreal_database;
  const auto state_ns = fmt::format("export:{}:{}", module, database);
  const auto surreal = database_rpc_url(serving.surreal_public_url);
  const auto app = app_rpc_url(serving.mcp_public_url, module);
  return render_config_script(BrowserConfig{state_ns, module, std::nullopt, binding.module_id, module, database, true,
                                            surreal, app, serving.oauth_issuer, serving.oauth_client_id,
                                            text::without_trailing_slashes(serving.mcp_public_url)});
}

}  // namespace kavro::serve
