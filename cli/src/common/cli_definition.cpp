/*
 * Turns the program's arguments into one typed command, or into an exit status when there is
 * nothing to run. Definition builds the CLI11 tree and owns the variables its options write to;
 * parse_command_line feeds it the arguments, deals with help, version and usage errors, and then
 * asks it for the command. Whether an option was given is read from its count rather than from its
 * value, which keeps "not given" apart from an empty or zero value. Usage errors end with status
 * 2.
 */
#include "common/cli_definition.hpp"

#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace kavro::common {
namespace {

// CLI11 validators return an error text, and an empty string means the value passed. It is
// attached to --state, --migration and --confirm, so `--state ""` is a usage error.
const CLI::Validator& not_empty() {
  static const CLI::Validator validator(
      [](const std::string& value) { return value.empty() ? std::string("value must not be empty") : std::string(); },
      "", "NOT_EMPTY");
  return validator;
}

// The definition with the storage its options parse into.
struct Definition {
  // CLI11 keeps references to the members below as the targets of its options, so a Definition has
  // to stay where it was built for as long as it is parsed and read.
  CLI::App app{"KAVRO substrate operator CLI", "Cli"};
  CLI::App* local = nullptr;
  CLI::App* shell = nullptr;
  CLI::App* apply = nullptr;
  CLI::App* user_add = nullptr;
  CLI::App* help = nullptr;
  std::string bind, root, migration, confirm, email, name, password, state;
  std::uint16_t surreal_port = 0, mcp_port = 0;
  bool reset = false, admin = false, password_stdin = false;
  CLI::Option *bind_opt = nullptr, *root_opt = nullptr, *port_opt = nullptr, *mcp_port_opt = nullptr,
              *migration_opt = nullptr, *confirm_opt = nullptr, *name_opt = nullptr, *password_opt = nullptr;
  // --state is taken before the subcommand and after it alike: `kavro
  // --state DIR apply` and `kavro apply --state DIR`.
  std::vector<CLI::Option*> state_opts;

  CLI::Option* add_state(CLI::App* on) {
    return on
        ->add_option("--state", state,
                     "The local stack's state folder whose settings shell, apply and user-add use. Defaults to "
                     "KAVRO_LOCAL_STATE's when it is set, else the .kavro-local folder of the working folder (or of a "
                     "folder above)")
        ->option_text("DIR")
        ->check(not_empty());
  }

  // All the --state options write to the same string, so it is enough that one of them was given.
  [[nodiscard]] std::optional<std::string> state_given() const {
    for (const auto* option : state_opts) {
      if (option->count() > 0) return state;
    }
    return std::nullopt;
  }

  explicit Definition(std::string program) {
    app.name(std::move(program));
    app.set_version_flag("-V,--version", "kavro 0.1.0");
    // Exactly one subcommand must be named. command() relies on this when it returns the first one
    // it finds parsed.
    app.require_subcommand(1);
    state_opts.push_back(add_state(&app));
    local =
        app.add_subcommand("local",
                           "Build and start the local stack from this checkout (scripts/run-local.sh): the database "
                           "front, the root module, kavro_dedidiv, kavro_mcp and the web app. Ctrl-C stops it");
    bind_opt =
        local
            ->add_option("--bind", bind, "Loopback web app bind. Defaults to 127.0.0.1:17880. Port 0 takes a free port")
            ->option_text("BIND");
    root_opt = local->add_option("--root", root, "Durable local state directory. Defaults to <checkout>/.kavro-local")
                   ->option_text("ROOT");
    port_opt =
        local->add_option("--surreal-port", surreal_port, "Loopback database port, default 8000. Use 0 for a free port")
            ->option_text("SURREAL_PORT");
    mcp_port_opt =
        local->add_option("--mcp-port", mcp_port, "Loopback MCP port of kavro_mcp, default 7878. Use 0 for a free port")
            ->option_text("MCP_PORT");
    local->add_flag("--reset", reset,
                    "Delete only this instance's database storage (refused while the stack runs); the module files "
                    "stay, and the next run places the root into a new database over them");
    shell = app.add_subcommand("shell", "Open a SurrealQL shell against the running database");
    state_opts.push_back(add_state(shell));
    apply = app.add_subcommand(
        "apply",
        "Wait for the database, then project the selected module schema: live engine version, static guards, catalog "
        "migration, dry-run gates, sync, then seed. Toolchain-free and idempotent. Does not install units or restart "
        "services");
    state_opts.push_back(add_state(apply));
    migration_opt = apply
                        ->add_option("--migration", migration,
                                     "Preview one tracked explicit migration instead of normal schema sync")
                        ->option_text("ID")
                        ->check(not_empty());
    // needs() makes --confirm without --migration a parse error, so the mistake is reported before
    // any wait for the database.
    confirm_opt =
        apply->add_option("--confirm", confirm, "Apply that migration only if its current preview matches this hash")
            ->option_text("HASH")
            ->check(not_empty())
            ->needs(migration_opt);
    user_add = app.add_subcommand("user-add", "Create a `user` record so someone can sign in via the MCP OAuth flow");
    state_opts.push_back(add_state(user_add));
    user_add->add_option("--email", email, "Email address. Must be unique; lowercased before storage")
        ->option_text("EMAIL")
        ->required();
    name_opt = user_add->add_option("--name", name, "Display name. Defaults to the local-part of the email")
                   ->option_text("NAME");
    user_add->add_flag("--admin", admin, "Create the new user as an admin");
    password_opt = user_add->add_option("--password", password, "Use this password instead of generating a random one")
                       ->option_text("PASSWORD");
    // Both options name a source for the same password, so giving them together is refused while
    // parsing.
    user_add
        ->add_flag("--password-stdin", password_stdin,
                   "Read the password from standard input (asked twice, without echo, on a terminal)")
        ->excludes(password_opt);
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Words after `help` are kept as extras instead of being rejected. parse_command_line reads
    // the subcommand asked about from them.
    help->allow_extras();
  }

  // Pairs the stored value with the option's count. `--surreal-port 0` gives an optional holding
  // 0, a request for a free port, while leaving the option out gives nullopt even though the
  // variable holds 0 as well.
  template <class T>
  static std::optional<T> given(const CLI::Option* option, const T& value) {
    return option->count() > 0 ? std::optional<T>(value) : std::nullopt;
  }

  // Copies the parsed values into a command that no longer depends on this object. A new
  // subcommand needs a branch here, or it parses correctly and still ends in the help text with
  // status 2.
  [[nodiscard]] std::optional<Command> command() const {
    if (local->parsed()) {
      return LocalCommand{given(bind_opt, bind), given(root_opt, root), given(port_opt, surreal_port), reset,
                          given(mcp_port_opt, mcp_port)};
    }
    if (shell->parsed()) return ShellCommand{};
    if (apply->parsed()) return ApplyCommand{given(migration_opt, migration), given(confirm_opt, confirm)};
    if (user_add->parsed()) {
      return UserAddCommand{email, given(name_opt, name), admin, given(password_opt, password), password_stdin};
    }
    return std::nullopt;
  }
};

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  auto definition = std::make_unique<Definition>(args.empty() ? std::string("kavro") : args.front());
  auto& app = definition->app;
  // A bare `kavro` is a usage error: the help goes to standard error, and the status is 2. From
  // here on `args` has at least two entries, so front() and the iterator arithmetic below are
  // valid.
  if (args.size() < 2) {
    std::cerr << app.help();
    return {std::nullopt, 2};
  }
  // Walks backwards and stops before the program path: {"kavro", "apply", "--state", "d"} becomes
  // {"d", "--state", "apply"}.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them last first
  // CLI11 reports help and version requests as exceptions too, and both derive from ParseError.
  // They have to be caught first, or asking for help would end with status 2.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, std::cout, std::cerr);
    // exit() has written the message. Its own return value differs by kind of error and is dropped
    // in favour of one status for all usage errors.
    return {std::nullopt, 2};
  }
  if (definition->help->parsed()) {
    // help() itself would describe the `help` subcommand just parsed.
    const auto& asked = definition->help->remaining();
    // Plain `kavro help` describes the whole program. With `kavro help apply` the first extra word
    // selects the subcommand, and further words are ignored.
    CLI::App* about = &app;
    if (!asked.empty()) {
      try {
        about = app.get_subcommand(asked.front());
      } catch (const CLI::OptionNotFound&) {
        std::cerr << fmt::format("unrecognized subcommand '{}'\n", asked.front());
        return {std::nullopt, 2};
      }
    }
    std::cout << app.get_formatter()->make_help(about, about->get_name(), CLI::AppFormatMode::Normal);
    return {std::nullopt, 0};
  }
  auto command = definition->command();
  if (!command) {
    // A fresh Definition has no parsed subcommand, so its help() describes the whole program.
    std::cerr << Definition(args.front()).app.help();
    return {std::nullopt, 2};
  }
  return {std::move(command), 0, definition->state_given()};
}

}  // namespace kavro::common
