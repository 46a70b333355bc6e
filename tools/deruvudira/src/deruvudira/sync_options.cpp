/*
 * Parses the arguments into SyncOptions and fills ${NAME} templates from the variables collected
 * there. parse_sync_options takes the command from the first argument and then walks the rest. It
 * shares is_var_name with substitute_template, so a name that --var accepts is one a template can
 * refer to. The first error ends the work and is returned as text.
 */
#include "deruvudira/sync_options.hpp"

#include <fmt/format.h>

namespace kavro::deruvudira {
namespace {

// ASCII letters, digits and underscores, with no digit first: `db_1` passes, `1db` and an empty
// name do not.
bool is_var_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<SyncOptions, std::string> parse_sync_options(const std::vector<std::string>& args) {
  SyncOptions o;
  // These flags count only as the sole argument: `sync --help` ends in the unknown-option error.
  if (args.size() == 1 && args[0] == "--version") {
    o.command = SyncOptions::Command::kVersion;
    return o;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    o.command = SyncOptions::Command::kHelp;
    return o;
  }
  if (args.empty()) return std::unexpected(std::string("missing subcommand (sync or seed)"));
  if (args[0] == "sync") {
    o.command = SyncOptions::Command::kSync;
  } else if (args[0] == "seed") {
    o.command = SyncOptions::Command::kSeed;
  } else {
    return std::unexpected(fmt::format("unknown subcommand `{}`", args[0]));
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and moves `i` past it, so `--host --ns` makes
    // `--ns` the host. `a` still names the option, because it was bound before the step.
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("option {} needs a value", a));
      return args[++i];
    };
    // The switches match only for sync, so seed refuses them as unknown options.
    if (o.command == SyncOptions::Command::kSync && a == "--dry-run") {
      o.dry_run = true;
    } else if (o.command == SyncOptions::Command::kSync && a == "--no-prune") {
      o.no_prune = true;
    } else if (o.command == SyncOptions::Command::kSync && a == "--fail-fast") {
      o.fail_fast = true;
    } else if (a == "--auth-level" || a == "--host" || a == "--ns" || a == "--db" || a == "--user" || a == "--var") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (a == "--auth-level") {
        if (*v != "root") return std::unexpected(fmt::format("unsupported auth level `{}`", *v));
        o.auth_level = *v;
      } else if (a == "--host") {
        o.host = *v;
      } else if (a == "--ns") {
        o.ns = *v;
      } else if (a == "--db") {
        o.db = *v;
      } else if (a == "--user") {
        o.user = *v;
      } else {
        // The split is at the first '=': `A=b=c` sets A to `b=c`, and `A=` sets it to an empty
        // value.
        const auto eq = v->find('=');
        if (eq == std::string::npos || !is_var_name(std::string_view(*v).substr(0, eq))) {
          return std::unexpected(fmt::format("--var wants NAME=VALUE, got `{}`", *v));
        }
        o.vars.insert_or_assign(v->substr(0, eq), v->substr(eq + 1));
      }
    } else {
      return std::unexpected(fmt::format("unknown option `{}`", a));
    }
  }
  // Checked after the loop, so options may come in any order, and one given an empty value counts
  // as missing.
  for (const auto& [name, v] : {std::pair<const char*, const std::string*>{"--auth-level", &o.auth_level},
                                {"--host", &o.host},
                                {"--ns", &o.ns},
                                {"--db", &o.db},
                                {"--user", &o.user}}) {
    if (v->empty()) return std::unexpected(fmt::format("missing option {}", name));
  }
  return o;
}

std::expected<std::string, std::string> substitute_template(std::string_view text,
                                                            const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find("${", i);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    // An unclosed `${` gives an empty name, which is_var_name refuses, so it is kept as plain
    // text.
    const auto name = close == std::string_view::npos ? std::string_view() : text.substr(open + 2, close - open - 2);
    if (!is_var_name(name)) {
      // Not a template reference: kept as written.
      out.append(text.substr(i, open + 2 - i));
      // Only the two opening characters are passed over, so in `${a ${B}` the inner ${B} is still
      // found and replaced.
      i = open + 2;
      continue;
    }
    const auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::unexpected(fmt::format("template variable {} is not set (pass --var {}=...)", name, name));
    // Values land inside quoted SurrealQL strings: nothing that could end
    // the string or start an escape.
    for (const char c : it->second) {
      if (c == '\'' || c == '"' || c == '`' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(
            fmt::format("template variable {} holds a character that cannot be rendered safely", name));
      }
    }
    out.append(text.substr(i, open - i));
    // The value goes straight to the output and is not scanned again, so a `${X}` inside it stays
    // as it is.
    out.append(it->second);
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace kavro::deruvudira
