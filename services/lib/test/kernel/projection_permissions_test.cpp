// What each kind of principal may select, create, update and delete in the
// kernel tables of the repository projection, path grants, refresh records,
// conversions, views, the tool audit and module settings.
//
// The projection writer is a module_service principal, and those are always
// administrators (is_admin must be true), so it passes every administrator
// clause as well as the projection-writer ones.

#include <vector>

#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

// Seeds one projected file under the probe's own key. Creating the node also brings a
// repo_node_body row into being under the same key, which is why the body table's select, update
// and remove probes start from this same text. No grant covers 'private/', so the person and agent
// accounts have no path that would let them see the row. It ends in a semicolon because callers
// put further statements straight after it.
constexpr std::string_view kNode =
    "CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'md' RETURN NONE;";
// True once the row is gone. SELECT ... FROM ONLY yields NONE for a record that does not exist,
// and the seed gives each node a name, so a NONE name cannot come from a row that is still there.
constexpr std::string_view kNodeGone = "RETURN (SELECT VALUE name FROM ONLY repo_node:{r}) = NONE;";

// The matrix of expectations, one entry per table, built on the first call and shared afterwards.
// An entry holds the table's label, then the select, create, update and remove groups, each as
// seed, probe and check, and last the permitted letters for admin, person, agent, writer and
// disabled account. For example {"s", "", "", "scud", ""} lets an administrator read, lets the
// writer do all four, and gives the others nothing. The texts are literals, so copies of a row
// stay valid; a temporary string put here would leave a view dangling.
const std::vector<TableMatrixRow>& rows() {
  // Each seed has to leave the probe something to do. A body row is created without its node,
  // because the node would already have made that body and CREATE would fail on the taken key. The
  // membership request has one fixed key, so its create group deletes the table first and then
  // counts 1. The refresh_rotation update starts with successor 's', so reading NONE afterwards
  // shows a change. A select group has no check. A label may carry a note in brackets, since the
  // statements spell out the table name themselves.
  static const std::vector<TableMatrixRow> table{
      {"repo_node",
       {kNode, "SELECT id FROM repo_node:{r};", ""},
       {"", "CREATE repo_node:{r} SET dir = 'new/', name = '{r}', file_type = 'md' RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY repo_node:{r}) = '{r}';"},
       {kNode, "UPDATE repo_node:{r} SET byte_size = 77 RETURN NONE;",
        "RETURN (SELECT VALUE byte_size FROM ONLY repo_node:{r}) = 77;"},
       {kNode, "DELETE repo_node:{r};", kNodeGone},
       {"s", "", "", "scud", ""}},
      {"repo_node_body",
       {kNode, "SELECT id FROM repo_node_body:{r};", ""},
       {"",
        "CREATE repo_node_body:{r} SET dir = 'x/', name = '{r}', file_type = 'md', properties = {}, "
        "searchable_name = '{r}', created_at = time::now(), updated_at = time::now(), body_len = 0 RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY repo_node_body:{r}) = '{r}';"},
       {kNode, "UPDATE repo_node_body:{r} SET body = 'changed' RETURN NONE;",
        "RETURN (SELECT VALUE body FROM ONLY repo_node_body:{r}) = 'changed';"},
       {kNode, "DELETE repo_node_body:{r};", "RETURN (SELECT VALUE name FROM ONLY repo_node_body:{r}) = NONE;"},
       {"s", "", "", "scud", ""}},
      {"repo_link",
       {"CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
        "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
        "RELATE repo_node:{r}a->repo_link->repo_node:{r}b RETURN NONE;",
        "SELECT id FROM repo_link WHERE in = repo_node:{r}a;", ""},
       {"CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
        "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md' RETURN NONE;",
        "RELATE repo_node:{r}a->repo_link->repo_node:{r}b RETURN NONE;",
        "RETURN count(SELECT id FROM repo_link WHERE in = repo_node:{r}a) = 1;"},
       {"CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
        "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
        "RELATE repo_node:{r}a->repo_link->repo_node:{r}b RETURN NONE;",
        "UPDATE repo_link SET ordinal = 5 WHERE in = repo_node:{r}a RETURN NONE;",
        "RETURN (SELECT VALUE ordinal FROM repo_link WHERE in = repo_node:{r}a) = [5];"},
       {"CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
        "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
        "RELATE repo_node:{r}a->repo_link->repo_node:{r}b RETURN NONE;",
        "DELETE repo_link WHERE in = repo_node:{r}a;",
        "RETURN count(SELECT id FROM repo_link WHERE in = repo_node:{r}a) = 0;"},
       {"s", "", "", "scud", ""}},
      {"repo_link_reference",
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'md'; "
        "CREATE repo_link_reference:{r} SET source = repo_node:{r}, key = 'k' RETURN NONE;",
        "SELECT id FROM repo_link_reference:{r};", ""},
       {kNode, "CREATE repo_link_reference:{r} SET source = repo_node:{r}, key = 'k' RETURN NONE;",
        "RETURN (SELECT VALUE key FROM ONLY repo_link_reference:{r}) = 'k';"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'md'; "
        "CREATE repo_link_reference:{r} SET source = repo_node:{r}, key = 'k' RETURN NONE;",
        "UPDATE repo_link_reference:{r} SET key = 'changed' RETURN NONE;",
        "RETURN (SELECT VALUE key FROM ONLY repo_link_reference:{r}) = 'changed';"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'md'; "
        "CREATE repo_link_reference:{r} SET source = repo_node:{r}, key = 'k' RETURN NONE;",
        "DELETE repo_link_reference:{r};", "RETURN (SELECT VALUE key FROM ONLY repo_link_reference:{r}) = NONE;"},
       {"", "", "", "scud", ""}},
      {"repo_reconciliation",
       {"UPSERT repo_reconciliation:{r} RETURN NONE;", "SELECT id FROM repo_reconciliation:{r};", ""},
       {"", "CREATE repo_reconciliation:{r} RETURN NONE;",
        "RETURN (SELECT VALUE completed_at FROM ONLY repo_reconciliation:{r}) != NONE;"},
       {"UPSERT repo_reconciliation:{r} RETURN NONE;",
        "UPDATE repo_reconciliation:{r} SET git_tree = '0123456789abcdef0123456789abcdef01234567' RETURN NONE;",
        "RETURN (SELECT VALUE git_tree FROM ONLY repo_reconciliation:{r}) != NONE;"},
       {"UPSERT repo_reconciliation:{r} RETURN NONE;", "DELETE repo_reconciliation:{r};",
        "RETURN (SELECT VALUE completed_at FROM ONLY repo_reconciliation:{r}) = NONE;"},
       {"s", "s", "s", "scu", ""}},
      {"repo_reconciliation_request",
       {"UPSERT repo_reconciliation_request:membership RETURN NONE;",
        "SELECT id FROM repo_reconciliation_request:membership;", ""},
       {"DELETE repo_reconciliation_request;", "CREATE repo_reconciliation_request:membership RETURN NONE;",
        "RETURN count(SELECT id FROM repo_reconciliation_request) = 1;"},
       {"UPSERT repo_reconciliation_request:membership SET repair = false RETURN NONE;",
        "UPDATE repo_reconciliation_request:membership SET repair = true RETURN NONE;",
        "RETURN (SELECT VALUE repair FROM ONLY repo_reconciliation_request:membership) = true;"},
       {"UPSERT repo_reconciliation_request:membership RETURN NONE;", "DELETE repo_reconciliation_request:membership;",
        "RETURN count(SELECT id FROM repo_reconciliation_request) = 0;"},
       {"scu", "scu", "scu", "scu", ""}},
      {"access_grant",
       {"CREATE access_grant:{r} SET user = user:admin, path_prefix = '{r}/' RETURN NONE;",
        "SELECT id FROM access_grant:{r};", ""},
       {"", "CREATE access_grant:{r} SET user = user:admin, path_prefix = '{r}/' RETURN NONE;",
        "RETURN (SELECT VALUE path_prefix FROM ONLY access_grant:{r}) = '{r}/';"},
       {"CREATE access_grant:{r} SET user = user:admin, path_prefix = '{r}/' RETURN NONE;",
        "UPDATE access_grant:{r} SET access = 'write' RETURN NONE;",
        "RETURN (SELECT VALUE access FROM ONLY access_grant:{r}) = 'write';"},
       {"CREATE access_grant:{r} SET user = user:admin, path_prefix = '{r}/' RETURN NONE;", "DELETE access_grant:{r};",
        "RETURN (SELECT VALUE path_prefix FROM ONLY access_grant:{r}) = NONE;"},
       {"scud", "", "", "scud", ""}},
      {"refresh_revocation",
       {"CREATE refresh_revocation:{r} SET expires_at = 1 RETURN NONE;", "SELECT id FROM refresh_revocation:{r};", ""},
       {"", "CREATE refresh_revocation:{r} SET expires_at = 1 RETURN NONE;",
        "RETURN (SELECT VALUE expires_at FROM ONLY refresh_revocation:{r}) = 1;"},
       {"CREATE refresh_revocation:{r} SET expires_at = 1 RETURN NONE;",
        "UPDATE refresh_revocation:{r} SET expires_at = 2 RETURN NONE;",
        "RETURN (SELECT VALUE expires_at FROM ONLY refresh_revocation:{r}) = 2;"},
       {"CREATE refresh_revocation:{r} SET expires_at = 1 RETURN NONE;", "DELETE refresh_revocation:{r};",
        "RETURN (SELECT VALUE expires_at FROM ONLY refresh_revocation:{r}) = NONE;"},
       {"", "", "", "", ""}},
      {"refresh_rotation",
       {"CREATE refresh_rotation:{r} SET successor_hash = 'h', expires_at = 1 RETURN NONE;",
        "SELECT id FROM refresh_rotation:{r};", ""},
       {"", "CREATE refresh_rotation:{r} SET successor_hash = 'h', expires_at = 1 RETURN NONE;",
        "RETURN (SELECT VALUE expires_at FROM ONLY refresh_rotation:{r}) = 1;"},
       {"CREATE refresh_rotation:{r} SET successor_hash = 'h', successor = 's', expires_at = 1 RETURN NONE;",
        "UPDATE refresh_rotation:{r} SET successor = NONE RETURN NONE;",
        "RETURN (SELECT VALUE successor FROM ONLY refresh_rotation:{r}) = NONE;"},
       {"CREATE refresh_rotation:{r} SET successor_hash = 'h', expires_at = 1 RETURN NONE;",
        "DELETE refresh_rotation:{r};", "RETURN (SELECT VALUE expires_at FROM ONLY refresh_rotation:{r}) = NONE;"},
       {"", "", "", "", ""}},
      {"conversion_request",
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_request:{r} SET node = repo_node:{r}, path = 'private/{r}.pdf', operation = 'ocr', "
        "state = 'failed', attempt = 1, expires_at = time::now() RETURN NONE;",
        "SELECT id FROM conversion_request:{r};", ""},
       {"DELETE conversion_request; CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf' RETURN "
        "NONE;",
        "CREATE conversion_request:{r} SET node = repo_node:{r}, path = 'private/{r}.pdf', operation = 'ocr', "
        "state = 'pending', attempt = 1, expires_at = time::now() + 1m RETURN NONE;",
        "RETURN (SELECT VALUE state FROM ONLY conversion_request:{r}) = 'pending';"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_request:{r} SET node = repo_node:{r}, path = 'private/{r}.pdf', operation = 'ocr', "
        "state = 'failed', attempt = 1, expires_at = time::now() RETURN NONE;",
        "UPDATE conversion_request:{r} SET attempt = 2 RETURN NONE;",
        "RETURN (SELECT VALUE attempt FROM ONLY conversion_request:{r}) = 2;"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_request:{r} SET node = repo_node:{r}, path = 'private/{r}.pdf', operation = 'ocr', "
        "state = 'failed', attempt = 1, expires_at = time::now() RETURN NONE;",
        "DELETE conversion_request:{r};", "RETURN (SELECT VALUE state FROM ONLY conversion_request:{r}) = NONE;"},
       {"scu", "", "", "scud", ""}},
      {"conversion_eligibility",
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_eligibility:{r} SET node = repo_node:{r}, path = 'p', operation = 'local_ocr', "
        "source_sha256 = 'x', policy_generation = 0 RETURN NONE;",
        "SELECT id FROM conversion_eligibility:{r};", ""},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf' RETURN NONE;",
        "CREATE conversion_eligibility:{r} SET node = repo_node:{r}, path = 'p', operation = 'local_ocr', "
        "source_sha256 = 'x', policy_generation = 0 RETURN NONE;",
        "RETURN (SELECT VALUE path FROM ONLY conversion_eligibility:{r}) = 'p';"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_eligibility:{r} SET node = repo_node:{r}, path = 'p', operation = 'local_ocr', "
        "source_sha256 = 'x', policy_generation = 0 RETURN NONE;",
        "UPDATE conversion_eligibility:{r} SET policy_generation = 3 RETURN NONE;",
        "RETURN (SELECT VALUE policy_generation FROM ONLY conversion_eligibility:{r}) = 3;"},
       {"CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'pdf'; "
        "CREATE conversion_eligibility:{r} SET node = repo_node:{r}, path = 'p', operation = 'local_ocr', "
        "source_sha256 = 'x', policy_generation = 0 RETURN NONE;",
        "DELETE conversion_eligibility:{r};",
        "RETURN (SELECT VALUE path FROM ONLY conversion_eligibility:{r}) = NONE;"},
       {"", "", "", "scud", ""}},
      {"view (another account's private view)",
       {"CREATE view:{r} SET owner = user:admin, name = 'v', renderer = 'r', query = 'q' RETURN NONE;",
        "SELECT id FROM view:{r};", ""},
       {"", "CREATE view:{r} SET name = 'v', renderer = 'r', query = 'q' RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY view:{r}) = 'v';"},
       {"CREATE view:{r} SET owner = user:admin, name = 'v', renderer = 'r', query = 'q' RETURN NONE;",
        "UPDATE view:{r} SET name = 'changed' RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY view:{r}) = 'changed';"},
       {"CREATE view:{r} SET owner = user:admin, name = 'v', renderer = 'r', query = 'q' RETURN NONE;",
        "DELETE view:{r};", "RETURN (SELECT VALUE name FROM ONLY view:{r}) = NONE;"},
       // The writer is no account, so it cannot own a view of its own.
       {"scud", "c", "c", "sud", ""}},
      {"mcp_audit",
       {"CREATE mcp_audit:{r} SET tool = 't', user = user:admin, outcome = 'open', inputs = {}, outputs = {} RETURN "
        "NONE;",
        "SELECT id FROM mcp_audit:{r};", ""},
       {"",
        "CREATE mcp_audit:{r} SET tool = 't', user = user:admin, outcome = 'open', inputs = {}, outputs = {} RETURN "
        "NONE;",
        "RETURN (SELECT VALUE tool FROM ONLY mcp_audit:{r}) = 't';"},
       {"CREATE mcp_audit:{r} SET tool = 't', user = user:admin, outcome = 'open', inputs = {}, outputs = {} RETURN "
        "NONE;",
        "UPDATE mcp_audit:{r} SET outcome = 'ok' RETURN NONE;",
        "RETURN (SELECT VALUE outcome FROM ONLY mcp_audit:{r}) = 'ok';"},
       {"CREATE mcp_audit:{r} SET tool = 't', user = user:admin, outcome = 'open', inputs = {}, outputs = {} RETURN "
        "NONE;",
        "DELETE mcp_audit:{r};", "RETURN (SELECT VALUE tool FROM ONLY mcp_audit:{r}) = NONE;"},
       {"s", "", "", "s", ""}},
      {"module_env",
       {"CREATE module_env:{r} SET name = '{r}', value = 'v' RETURN NONE;", "SELECT id FROM module_env:{r};", ""},
       {"", "CREATE module_env:{r} SET name = '{r}', value = 'v' RETURN NONE;",
        "RETURN (SELECT VALUE value FROM ONLY module_env:{r}) = 'v';"},
       {"CREATE module_env:{r} SET name = '{r}', value = 'v' RETURN NONE;",
        "UPDATE module_env:{r} SET value = 'changed' RETURN NONE;",
        "RETURN (SELECT VALUE value FROM ONLY module_env:{r}) = 'changed';"},
       {"CREATE module_env:{r} SET name = '{r}', value = 'v' RETURN NONE;", "DELETE module_env:{r};",
        "RETURN (SELECT VALUE value FROM ONLY module_env:{r}) = NONE;"},
       {"scud", "", "", "scud", ""}},
      {"official_module",
       {"CREATE official_module:{r} SET name = 'n' RETURN NONE;", "SELECT id FROM official_module:{r};", ""},
       {"", "CREATE official_module:{r} SET name = 'n' RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY official_module:{r}) = 'n';"},
       {"CREATE official_module:{r} SET name = 'n' RETURN NONE;",
        "UPDATE official_module:{r} SET name = 'changed' RETURN NONE;",
        "RETURN (SELECT VALUE name FROM ONLY official_module:{r}) = 'changed';"},
       {"CREATE official_module:{r} SET name = 'n' RETURN NONE;", "DELETE official_module:{r};",
        "RETURN (SELECT VALUE name FROM ONLY official_module:{r}) = NONE;"},
       {"scud", "s", "s", "scud", ""}},
      {"secret_op (another account's operation)",
       {"CREATE secret_op:{r} SET event_name = 'x', args = {}, created_by = user:admin RETURN NONE;",
        "SELECT id FROM secret_op:{r};", ""},
       {"", "CREATE secret_op:{r} SET event_name = 'x', args = {} RETURN NONE;",
        "RETURN (SELECT VALUE event_name FROM ONLY secret_op:{r}) = 'x';"},
       {"CREATE secret_op:{r} SET event_name = 'x', args = {}, created_by = user:admin RETURN NONE;",
        "UPDATE secret_op:{r} SET args = { changed: true } RETURN NONE;",
        "RETURN (SELECT VALUE args FROM ONLY secret_op:{r}) = { changed: true };"},
       {"CREATE secret_op:{r} SET event_name = 'x', args = {}, created_by = user:admin RETURN NONE;",
        "DELETE secret_op:{r};", "RETURN (SELECT VALUE event_name FROM ONLY secret_op:{r}) = NONE;"},
       // The writer is no account, so it cannot be an operation's creator.
       {"scud", "c", "c", "sud", ""}},
  };
  return table;
}

// Checks the table-level rules one table at a time instead of passing the whole list to the
// runner, so that a cleanup can run between tables. The expectations are exact in both directions:
// a principal that gains a permission fails the test just as one that loses it does. An access
// rule change in the schema therefore needs its letters changed in rows() as well.
TEST_F(KernelTest, ProjectionAndModuleTablePermissions) {
  // Probes of different tables reuse record keys; each table starts clean.
  for (const auto& row : rows()) {
    // Links, references and conversion rows go before the nodes they point at. Grants are cleared
    // too, because a leftover access_grant could open a folder to an account that the next table
    // expects to see nothing. A new table whose seeds use the shared keys and collide with another
    // table's rows belongs in this list.
    root(
        "DELETE repo_link; DELETE repo_link_reference; DELETE conversion_request; DELETE conversion_eligibility; "
        "DELETE repo_node; DELETE view; DELETE access_grant;");
    // A list of one, so the runner finishes all probes of this table before the next cleanup
    // removes their rows.
    run_permission_matrix(*this, {row});
  }
}

// One field of a projection table written alone, in a row's creation or in
// an update: `seed` (as root) makes what the write needs, `probe` is the
// write, `rows` (as root) reads everything it could change, and `landed`
// (as root) is true when the write took effect as the writer's does. A
// field the engine keeps empty (VALUE NONE) lands as that empty value.
struct FieldWrite {
  // A label for failure messages; nothing is derived from it. The words in brackets name the kind
  // of statement, since the same field is written through several of them.
  std::string_view field;
  // Runs directly in front of `rows` in one request, so it is either empty or ends in a semicolon.
  // It is empty where the probe itself must make the row: a seeded row would turn an upsert into
  // an update and make a plain CREATE fail.
  std::string_view seed;
  // The one text that runs as the session under test. It ends in RETURN NONE, so its answer does
  // not show the row, and the outcome has to be read separately as root.
  std::string_view probe;
  // Run twice, before and after the probe, and the two results are compared whole. It has to give
  // the same value when nothing was written, and it selects every column so that a side effect on
  // another field also counts as a change.
  std::string_view rows;
  // Evaluated for the writer's session alone, and must yield the boolean true. It states what the
  // engine stores, which may differ from what was sent: writing searchable_name = 'chosen' lands
  // as the key followed by a space.
  std::string_view landed;
};

// Reads the node and its body row together, because a write to the node is carried into the body:
// setting dir to 'moved/' must show in both. FROM ONLY gives an empty entry for a missing record,
// so before a creation the array holds two empty entries, and a write that made just one of the
// two rows would still be noticed.
constexpr std::string_view kNodeRows =
    "RETURN [(SELECT * FROM ONLY repo_node:{r}), (SELECT * FROM ONLY repo_node_body:{r})];";
// Three nodes without an edge between them, for the probes that make the edge themselves. With the
// key f7 they are f7a, f7b and f7c. The RELATE probe links a to b and the INSERT RELATION probe
// links a to c. Probes that change an existing edge have their own seed, which ends by relating a
// to b.
constexpr std::string_view kLinkSeed =
    "CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
    "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
    "CREATE repo_node:{r}c SET dir = 'private/', name = '{r}c', file_type = 'md' RETURN NONE;";
// Finds edges by their starting node, because RELATE without an id lets the engine choose the
// edge's key. The result is a list: empty before an edge is made, and with an extra entry if a
// write adds a second edge instead of changing the first.
constexpr std::string_view kLinkRows = "RETURN SELECT * FROM repo_link WHERE in = repo_node:{r}a;";

// The single-field writes that the next test tries with each session. Creation and update are
// listed separately because permissions are set per action, and UPSERT, INSERT, ON DUPLICATE KEY
// UPDATE and MERGE are included because they reach the same fields by other statements. A field
// added to these tables needs an entry here, or nothing in this test covers it.
const std::vector<FieldWrite>& field_writes() {
  // Several results are derived by the engine. searchable_name is the name, a space, then the
  // aliases: key f4 with the alias 'other' gives 'f4 other', and with no alias the trailing space
  // stays. A summary is dropped from properties, so { aliases, summary } is stored as { aliases }
  // alone. body and conversion written on the node stay NONE, as their values belong to the body
  // row. Hashes are built with string::repeat at full length, 64 digits for content_sha256 and 40
  // for git_tree, and the embedding takes its length from $embedding_dims.
  static const std::vector<FieldWrite> table{
      // repo_node: each field at creation, then in an update of a row.
      {"repo_node.dir (create)", "",
       "CREATE repo_node:{r} SET dir = 'made/', name = '{r}', file_type = 'md' RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.dir = 'made/' AND repo_node_body:{r}.dir = 'made/';"},
      {"repo_node.dir", kNode, "UPDATE repo_node:{r} SET dir = 'moved/' RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.dir = 'moved/' AND repo_node_body:{r}.dir = 'moved/';"},
      {"repo_node.name", kNode, "UPDATE repo_node:{r} SET name = 'renamed' RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.name = 'renamed' AND repo_node:{r}.searchable_name = 'renamed ';"},
      {"repo_node.file_type", kNode, "UPDATE repo_node:{r} SET file_type = 'txt' RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.file_type = 'txt';"},
      {"repo_node.properties (create)", "",
       "CREATE repo_node:{r} SET dir = 'made/', name = '{r}', file_type = 'md', "
       "properties = { aliases: ['other'], summary: 'abstract' } RETURN NONE;",
       kNodeRows,
       "RETURN repo_node:{r}.properties = { aliases: ['other'] } AND repo_node:{r}.searchable_name = '{r} other';"},
      {"repo_node.properties", kNode, "UPDATE repo_node:{r} SET properties = { tags: ['t'] } RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.properties = { tags: ['t'] } AND repo_node_body:{r}.properties = { tags: ['t'] };"},
      {"repo_node.properties.summary", kNode, "UPDATE repo_node:{r} SET properties.summary = 'abstract' RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.properties = {};"},
      {"repo_node.searchable_name", kNode, "UPDATE repo_node:{r} SET searchable_name = 'chosen' RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.searchable_name = '{r} ';"},
      {"repo_node.body", kNode, "UPDATE repo_node:{r} SET body = 'text' RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.body = NONE AND repo_node_body:{r}.body = NONE;"},
      {"repo_node.embedding_body", kNode, "UPDATE repo_node:{r} SET embedding_body = NONE RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.embedding_body = NONE;"},
      {"repo_node.conversion", kNode, "UPDATE repo_node:{r} SET conversion = { state: 'ready' } RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.conversion = NONE AND repo_node_body:{r}.conversion = NONE;"},
      {"repo_node.created_at (create)", "",
       "CREATE repo_node:{r} SET dir = 'made/', name = '{r}', file_type = 'md', created_at = d'2020-01-01T00:00:00Z' "
       "RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.created_at = d'2020-01-01T00:00:00Z';"},
      // Fixed at the first projection: the writer's update leaves it.
      {"repo_node.created_at", kNode, "UPDATE repo_node:{r} SET created_at = d'2020-01-01T00:00:00Z' RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.created_at != d'2020-01-01T00:00:00Z';"},
      {"repo_node.updated_at", kNode, "UPDATE repo_node:{r} SET updated_at = d'2020-01-01T00:00:00Z' RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.updated_at > d'2020-01-01T00:00:00Z';"},
      {"repo_node.body_len", kNode, "UPDATE repo_node:{r} SET body_len = 12 RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.body_len = 12 AND repo_node_body:{r}.body_len = 12;"},
      {"repo_node.byte_size (create)", "",
       "CREATE repo_node:{r} SET dir = 'made/', name = '{r}', file_type = 'md', byte_size = 9 RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.byte_size = 9 AND repo_node_body:{r}.byte_size = 9;"},
      {"repo_node.content_sha256", kNode,
       "UPDATE repo_node:{r} SET content_sha256 = string::repeat('a', 64) RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.content_sha256 = string::repeat('a', 64);"},
      {"repo_node.content_sha256 (upsert)", "",
       "UPSERT repo_node:{r} SET dir = 'made/', name = '{r}', file_type = 'md', content_sha256 = string::repeat('b', "
       "64) "
       "RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.content_sha256 = string::repeat('b', 64);"},
      {"repo_node.byte_size (insert)", "",
       "INSERT INTO repo_node { id: repo_node:{r}, dir: 'made/', name: '{r}', file_type: 'md', byte_size: 4 } "
       "RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.byte_size = 4;"},
      // Writes over a row that is there: each takes the update road.
      {"repo_node.byte_size (upsert of a row)", kNode, "UPSERT repo_node:{r} SET byte_size = 5 RETURN NONE;", kNodeRows,
       "RETURN repo_node:{r}.byte_size = 5 AND repo_node_body:{r}.byte_size = 5;"},
      {"repo_node.byte_size (insert over a row)", kNode,
       "INSERT INTO repo_node { id: repo_node:{r}, dir: 'other/', name: '{r}', file_type: 'md' } "
       "ON DUPLICATE KEY UPDATE byte_size = 6 RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.byte_size = 6;"},
      {"repo_node.properties (merge)", kNode, "UPDATE repo_node:{r} MERGE { properties: { tags: ['m'] } } RETURN NONE;",
       kNodeRows, "RETURN repo_node:{r}.properties = { tags: ['m'] };"},
      // repo_node_body: the fields it holds alone.
      {"repo_node_body.body", kNode, "UPDATE repo_node_body:{r} SET body = 'text' RETURN NONE;", kNodeRows,
       "RETURN repo_node_body:{r}.body = 'text';"},
      {"repo_node_body.conversion", kNode, "UPDATE repo_node_body:{r} SET conversion = { state: 'ready' } RETURN NONE;",
       kNodeRows, "RETURN repo_node_body:{r}.conversion = { state: 'ready' };"},
      {"repo_node_body.embedding_body", kNode,
       "UPDATE repo_node_body:{r} SET embedding_body = array::repeat(0.5f, $embedding_dims) RETURN NONE;", kNodeRows,
       "RETURN repo_node_body:{r}.embedding_body = array::repeat(0.5f, $embedding_dims);"},
      {"repo_node_body.embedding_space", kNode,
       "UPDATE repo_node_body:{r} SET embedding_space = { model: 'm' } RETURN NONE;", kNodeRows,
       "RETURN repo_node_body:{r}.embedding_space = { model: 'm' };"},
      {"repo_node_body.body (upsert of a row)", kNode, "UPSERT repo_node_body:{r} SET body = 'up' RETURN NONE;",
       kNodeRows, "RETURN repo_node_body:{r}.body = 'up';"},
      {"repo_node_body.body (create)", "",
       "CREATE repo_node_body:{r} SET dir = 'x/', name = '{r}', file_type = 'md', properties = {}, "
       "searchable_name = '{r}', created_at = time::now(), updated_at = time::now(), body_len = 4, body = 'text' "
       "RETURN NONE;",
       kNodeRows, "RETURN repo_node_body:{r}.body = 'text';"},
      // repo_link: the edge's ends and position.
      {"repo_link.in, out (relate)", kLinkSeed,
       "RELATE repo_node:{r}a->repo_link->repo_node:{r}b SET ordinal = 3 RETURN NONE;", kLinkRows,
       "RETURN (SELECT VALUE [out, ordinal] FROM repo_link WHERE in = repo_node:{r}a) = [[repo_node:{r}b, 3]];"},
      {"repo_link.in, out (insert)", kLinkSeed,
       "INSERT RELATION INTO repo_link { in: repo_node:{r}a, out: repo_node:{r}c, ordinal: 2 } RETURN NONE;", kLinkRows,
       "RETURN (SELECT VALUE [out, ordinal] FROM repo_link WHERE in = repo_node:{r}a) = [[repo_node:{r}c, 2]];"},
      {"repo_link.ordinal",
       "CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
       "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
       "RELATE repo_node:{r}a->repo_link->repo_node:{r}b RETURN NONE;",
       "UPDATE repo_link SET ordinal = 7 WHERE in = repo_node:{r}a RETURN NONE;", kLinkRows,
       "RETURN (SELECT VALUE ordinal FROM repo_link WHERE in = repo_node:{r}a) = [7];"},
      {"repo_link.ordinal (insert over an edge)",
       "CREATE repo_node:{r}a SET dir = 'private/', name = '{r}a', file_type = 'md'; "
       "CREATE repo_node:{r}b SET dir = 'private/', name = '{r}b', file_type = 'md'; "
       "RELATE repo_node:{r}a->repo_link:{r}->repo_node:{r}b RETURN NONE;",
       "INSERT RELATION INTO repo_link { id: repo_link:{r}, in: repo_node:{r}a, out: repo_node:{r}b } "
       "ON DUPLICATE KEY UPDATE ordinal = 8 RETURN NONE;",
       kLinkRows, "RETURN (SELECT VALUE ordinal FROM repo_link WHERE in = repo_node:{r}a) = [8];"},
      // repo_reconciliation: the marker and its tree.
      {"repo_reconciliation.git_tree (create)", "",
       "CREATE repo_reconciliation:{r} SET git_tree = string::repeat('c', 40) RETURN NONE;",
       "RETURN SELECT * FROM ONLY repo_reconciliation:{r};",
       "RETURN repo_reconciliation:{r}.git_tree = string::repeat('c', 40) AND repo_reconciliation:{r}.completed_at != "
       "NONE;"},
      {"repo_reconciliation.git_tree", "UPSERT repo_reconciliation:{r} RETURN NONE;",
       "UPDATE repo_reconciliation:{r} SET git_tree = string::repeat('d', 40) RETURN NONE;",
       "RETURN SELECT * FROM ONLY repo_reconciliation:{r};",
       "RETURN repo_reconciliation:{r}.git_tree = string::repeat('d', 40);"},
      {"repo_reconciliation.git_tree (upsert of a row)", "UPSERT repo_reconciliation:{r} RETURN NONE;",
       "UPSERT repo_reconciliation:{r} SET git_tree = string::repeat('a', 40) RETURN NONE;",
       "RETURN SELECT * FROM ONLY repo_reconciliation:{r};",
       "RETURN repo_reconciliation:{r}.git_tree = string::repeat('a', 40);"},
      {"repo_reconciliation.completed_at",
       "UPSERT repo_reconciliation:{r} RETURN NONE; UPDATE repo_reconciliation:{r} SET git_tree = "
       "string::repeat('e', 40) RETURN NONE;",
       "UPDATE repo_reconciliation:{r} SET completed_at = d'2020-01-01T00:00:00Z' RETURN NONE;",
       "RETURN SELECT * FROM ONLY repo_reconciliation:{r};",
       "RETURN repo_reconciliation:{r}.completed_at > d'2020-01-01T00:00:00Z';"},
  };
  return table;
}

// Every kind of session writes each field of the projection tables: the
// projection writer's write lands, and no other session's write changes a
// thing: the five standard principals, an administrator through a brokered
// module session, a service principal of this module bound to another
// stage, and an account signed in through the service access. No field
// rule can differ for a writer, since only the writer passes the tables'
// write clauses.
TEST_F(KernelTest, EveryProjectionFieldIsWrittenByTheProjectionWriterAlone) {
  // Each entry pairs a label for failure messages with a signed-in principal. The sessions are
  // opened once and reused for all the fields, so no probe may end a session or disable its
  // account; later refusals would then prove nothing about the field.
  std::vector<std::pair<std::string, Principal>> sessions;
  // The writer comes in through this loop as one of the standard roles. It is the single session
  // expected to succeed, and without it no entry's `landed` text would ever be evaluated.
  for (const Role role : kAllRoles) sessions.emplace_back(std::string(role_name(role)), principal(role));
  // The same administrator account as in the role loop, but signed in through another access. It
  // shows that a module session in an administrator's name does not gain the writer's rights.
  const auto brokered = grant_sign_in("module_session", "user:admin");
  // Ends the test here if the sign-in gave nothing, because the next line dereferences the result.
  // The two later sign-ins are guarded for the same reason.
  ASSERT_TRUE(brokered);
  sessions.emplace_back("admin via module_session", *brokered);
  // The row must exist before the sign-in below can name it. Its module_id is the test database's
  // namespace, so it belongs to this module, and it is enabled with is_admin = true, so it is not
  // turned away for being disabled or for lacking administrator rights. What keeps it from writing
  // has to be the stage it is bound to.
  root("CREATE module_service:other_stage SET module_id = " + sql_text(db().ns) +
       ", module_incarnation = rand::uuid::v7(), stage = 'other', service = 'DEDIDIV', enabled = true, "
       "is_admin = true RETURN NONE;");
  // Signs in through the access meant for service rows and is expected to succeed: the point is a
  // valid session whose writes are refused, not a failed sign-in.
  const auto other_stage = grant_sign_in("module_service", "module_service:other_stage");
  ASSERT_TRUE(other_stage);
  sessions.emplace_back("service of another stage", *other_stage);
  // Uses the service access with an ordinary account's record. The session comes through a
  // service's door but still stands for user:person, so this shows that the access name alone does
  // not make a writer.
  const auto account_as_service = grant_sign_in("module_service", "user:person");
  ASSERT_TRUE(account_as_service);
  sessions.emplace_back("account through the service access", *account_as_service);

  // Counts across both loops and is never reset, so each pairing of field and session has its own
  // key. With eight sessions the first field uses f0 to f7 and the second f8 to f15. Nothing is
  // deleted in between, and a reused key would make a CREATE fail because the row exists, which
  // would look like a refusal.
  std::size_t tag = 0;
  for (const auto& write : field_writes()) {
    for (const auto& [kind, who] : sessions) {
      SCOPED_TRACE(std::string(write.field) + " / " + kind);
      // The letter in front keeps the key a plain identifier: repo_node:f12 names a text key,
      // while repo_node:12 would name a numeric one and would no longer match the name written as
      // '12'.
      const std::string r = "f" + std::to_string(tag++);
      // Puts this round's key into a text wherever {r} stands. Seed, probe, rows and landed all
      // pass through it with the same key, so they speak of the same records.
      auto fill = [&](std::string_view text) {
        std::string filled(text);
        // The search resumes behind the text just inserted. In "repo_node:{r}a" with the key f12,
        // the mark is found at 10, its three characters are replaced, and the next search starts
        // at 13, on the "a". The inserted key is never scanned again, so the loop ends whatever
        // the key contains.
        for (auto pos = filled.find("{r}"); pos != std::string::npos; pos = filled.find("{r}", pos + r.size())) {
          filled.replace(pos, 3, r);
        }
        return filled;
      };
      // Seed and first reading go to root in one request, and the value taken is that of the last
      // statement, the reading. The baseline therefore already includes the seeded rows, and any
      // later difference comes from the probe.
      const auto before = root_value(fill(write.seed) + fill(write.rows));
      // The answer is kept but not judged yet: what it must say depends on who asked.
      const auto answer = as(who, fill(write.probe));
      // Read as root again, not as the session, so a change shows even when the session that made
      // it may not see the row.
      const auto after = root_value(fill(write.rows));
      // The writer is recognised by its record id, not by its label or its access. The service of
      // the other stage has a different id and so falls into the branch for refused writes.
      if (who.id == writer().id) {
        // An empty text means that no statement in the answer reported an error.
        EXPECT_EQ(first_error(answer), "");
        // A write that permissions filter out can succeed without touching a row, so the absence
        // of an error is not enough. For fields the engine keeps empty, such as repo_node.body,
        // the difference has to come from another column, and this works because the whole row is
        // compared.
        EXPECT_NE(after, before);
        // The change must also be the intended one. The rows as they stand afterwards are added to
        // the message, because `landed` itself says no more than true or false.
        EXPECT_EQ(root_value(fill(write.landed)), true) << after.dump();
      } else {
        // Judged by the stored rows and not by the status, since the database may refuse with an
        // error or quietly skip the row and answer with success. The answer goes into the message,
        // cut to 300 characters. As this is an EXPECT, the remaining sessions and fields are still
        // tried after a failure.
        EXPECT_EQ(after, before) << "answered " << answer.status << " " << answer.body.dump().substr(0, 300);
      }
    }
  }
  // The acknowledged tree is read by the writer alone.
  root("UPSERT repo_reconciliation:membership SET git_tree = string::repeat('f', 40) RETURN NONE;");
  // Reading is checked apart from writing because here the rule sits on the field. The matrix
  // above lets administrators, persons and agents select the reconciliation row, but it asks for
  // the id alone, so it would not notice if git_tree became visible to them.
  for (const auto& [kind, who] : sessions) {
    SCOPED_TRACE(kind);
    // Selecting from a single record without ONLY still gives a list, so the writer's result is a
    // list with one hash in it. A session that sees the row but not the field gets something other
    // than that hash.
    const auto seen = as(who, "SELECT VALUE git_tree FROM repo_reconciliation:membership;");
    // The conditions are ordered so that the body is indexed only after a 200 answer with no
    // statement error; a failed request need not carry a list of results. The last result must
    // equal a list holding exactly the forty 'f' characters stored above, so an empty list or a
    // hidden value counts as not read.
    const bool read = seen.status == 200 && first_error(seen).empty() &&
                      seen.body.back()["result"] == nlohmann::json::array({std::string(40, 'f')});
    // Checks both directions at once: the writer must get the hash, and for the other sessions
    // `read` must be false. Without the writer's half, a field hidden from everyone would pass.
    EXPECT_EQ(read, who.id == writer().id) << seen.body.dump();
  }
}

}  // namespace
}  // namespace kavro::test
