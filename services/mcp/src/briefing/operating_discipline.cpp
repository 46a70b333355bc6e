/*
 * Holds one fixed text and hands it out together with a revision derived from it.
 * operating_discipline_revision passes the text to the helper in tool_kit, and
 * operating_discipline_block compares the client's revision with the result to decide whether the
 * text has to be sent again. Nothing is remembered about a client: it brings the revision it
 * holds, and the answer depends on that and the text alone. An edit of the wording therefore needs
 * no version number raised by hand.
 */
#include "briefing/operating_discipline.hpp"

#include <nlohmann/json.hpp>

#include "tool_kit/server_instructions.hpp"

namespace kavro::briefing {

// Every rule is one sentence a client can act on; changing a word changes the
// revision, which tells clients to fetch the text again.
constexpr std::string_view kText =
    "KAVRO MCP operating discipline:"
    "\n\n"
    "The selected module is this connection's root. All discovery, invocation and query targets must remain in its "
    "subtree, even when you have independent rights elsewhere. Module-local credentials represent the same person in "
    "authorized descendants; reaching a descendant does not make an ordinary user an administrator. Absent, forbidden "
    "and unserviceable modules share one opaque admission refusal. Equal user IDs in a parent and a descendant are "
    "separate rows in separate module databases; confirm which one you act as with a module-local write or "
    "RETURN session::ns(). Module IDs are addresses, not bearer secrets."
    "\n\n"
    "The core tools are find_tools, use_tool and query. Permitted connection tools are also offered directly as "
    "mcp__<connection>__<tool>; call them in this connected module as your signed-in user. Their use rule is checked "
    "on every call and their credentials stay on the server. find_tools lists tools: omit kind or pass kind=tool; "
    "kind=technique is retired and is refused. find_tools returns "
    "each tool once, takes module or modules for exact targets and cascade for admitted descendants, and stamps every "
    "result with its publishing module. Invoke a domain tool with use_tool {module, tool, args}; module is the "
    "publishing module ID (create_module's returned child, not the browser key) and is mandatory; conflicting nested "
    "module arguments refuse. handler builtin_<compiled> uses that native adapter and its compiled argument schema; "
    "any other snake_case handler calls fn::<handler>($args) after you apply_schema the function and add "
    "tools/<name>.md. Writing the file does not create the function. Native adapters and module functions keep the "
    "target module's authority and audit. There is no unbound global domain invocation."
    "\n\n"
    "On entering a module, discover its entry briefing (stock bootstrap_session) and call it through use_tool for "
    "module and local user context; refresh only when needed. Follow the module's current tool declarations; "
    "administrators may redesign them. Prefer current_user for the signed-in identity this session represents; "
    "bootstrap_session is the entry briefing and includes the same user block. Do not infer missing accounts from "
    "projected user rows. The stock search_files, links, list_directory, outline_file, read_file_section, "
    "search_file, count_file, create_file, edit_file, move_file, delete_file, delete_directory, current_user, "
    "create_module, module_git, module_secrets, apply_schema and pack are domain tools. create_module takes child, a "
    "human name; official, a catalogue id of the module's official_module table, or repository, a custom Git URL, "
    "never both; branch, which defaults to main; and an optional directory. Its returned child is the new module's "
    "ID to reuse; the key is only its parent-local /modules/<key>/ path. Paths are relative to the admitted module; "
    "user.home_directory is the default working directory. Module and personal READMEs are editable context, never "
    "account or permission authority. Converted PDF, image and audio content is read with the bounded readers and "
    "representation converted; convert_file requests one administrator-approved provider operation. list_directory "
    "reads the files on disk without waiting for synchronisation and pages with after. search_files finds files by "
    "name, path, text or meaning; an empty multi-word query answers one kind: miss guidance row, and semantic_query "
    "needs File search configured. links gives one hop of outlinks and backlinks. search_file, outline_file, "
    "read_file_section and count_file read one known path. module_secrets set/list/delete retains admin checks and "
    "redacts secret values before audit; its lists give length and provenance only. Never put secret literals in "
    "generic queries or read them through file readers."
    "\n\n"
    "Temporary query requires an exact module. It is not read-only and does not parse statement effects; native "
    "permissions are the authority. USE and schema DEFINE/REMOVE/ALTER/REBUILD DDL are refused, and query applies no "
    "schema. An admitted module administrator's INFO FOR DB returns this database's definitions and omits each "
    "table's fields, indexes, and events; INFO FOR TABLE with one name returns that table, and a keyword-like name is "
    "written in backticks or angle quotes. Text that places any other statement beside INFO is refused and does not "
    "run. Any other session is told only that introspection is unavailable. Tool definitions are the markdown files "
    "under tools/: an administrator can repair one with fn::bucket_put_text on the repo bucket, deleting the file "
    "removes the tool, and running a tool needs the file grant on it or administrator rights. Schema is authored as "
    ".surql files under database/schema/ and applied with apply_schema or kavro apply, including the removal of "
    "schema that a reviewed file removes or that a deleted reviewed file held; never engine schema, another module's "
    "schema or a removal under 900_extension/. Changing user.home_key relocates the personal home tree "
    "(fn::user_change_home_key). Empty result arrays do not confirm effects: they can mean no match, filtered native "
    "permissions, or RETURN NONE. Read changes back. Write record ids unquoted. Name explicit fields so rows that "
    "carry embeddings stay small. Check prior effects with reads rather than replaying uncertain writes."
    "\n\n"
    "Build the feature in this module. Init a pack, edit system/packs/<name>/, and activate it with the pack tool "
    "action apply. Do not start a separate application on the computer running the agent. Until catalogue indexing "
    "settles, an administrator's use_tool can still read a stock file in system/tools/ that is not projected yet; "
    "afterwards a name missing from the catalogue stays unavailable. Experiments that must not change occupied "
    "records go in a new child from create_module; enter that child and build there. create_module copies no rows, "
    "credentials or grants. apply_schema applies reviewed database/schema files, not newly edited pack schema. Apply "
    "has no dry run and is not transactional: after timed_out or apply_failed, inspect the state before a retry."
    "\n\n"
    "find_tools query matching is lexical without a module AI provider. semantic_query of search_files needs File "
    "search configured among the module's AI providers; file tools and lexical search work without it. Callers never "
    "receive provider credentials. Web App Settings is a separate native interface to the same module_secrets store.";

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope is otherwise private to its translation unit, and users elsewhere would fail to link. It
// views a string literal, so it stays valid for the whole run, and it is initialized at compile
// time, so other static initializers may use it. The compiler joins the literals above without
// adding anything: each piece must bring its own space at the end, or two words run together, and
// a paragraph break exists only where a "\n\n" piece stands.
const std::string_view kOperatingDiscipline = kText;

// Ties the general helper, which takes any text, to this one text. The tool_kit:: qualifier is
// needed: the bare name would find this function, which takes no argument, and the call would not
// compile. Code that quotes the revision to clients should get it from the same text, because a
// revision taken from a differing copy would not match below and the whole text would be sent each
// time.
std::string operating_discipline_revision() { return tool_kit::operating_discipline_revision(kOperatingDiscipline); }

// The view is only compared during the call and not kept, so it need not outlive it; the returned
// object owns its strings. The entry briefing copies this block with a converter that knows
// booleans, strings and objects, so a field of another kind would arrive there as null.
nlohmann::json operating_discipline_block(std::optional<std::string_view> known_revision) {
  // Computed once and held, so the revision that is compared is also the one that is sent.
  auto revision = operating_discipline_revision();
  // Presence is tested first, since reading an empty optional is undefined behaviour. The
  // comparison is exact: a client that holds "00ab" and sends "00AB" counts as out of date. A
  // mismatch costs no more than a longer answer, as the client then gets the text with the current
  // revision.
  if (known_revision && *known_revision == revision) {
    // "unchanged" and "text" exclude each other, and there is no "unchanged": false, so a client
    // tells the two answers apart by which key is present. The nested braces become an object
    // because each item is a pair that starts with a string; an item of another length would make
    // nlohmann::json build an array instead.
    return nlohmann::json{{"revision", std::move(revision)}, {"unchanged", true}};
  }
  // Sent to a client without a revision as well as to one with an older revision. The text is
  // copied into the answer, so the caller may change or move the result freely.
  return nlohmann::json{{"revision", std::move(revision)}, {"text", std::string(kOperatingDiscipline)}};
}

}  // namespace kavro::briefing
