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

constexpr std::string_view kNode =
    "CREATE repo_node:{r} SET dir = 'private/', name = '{r}', file_type = 'md' RETURN NONE;";
constexpr std::string_view kNodeGone = "RETURN (SELECT VALUE name FROM ONLY repo_node:{r}) = NONE;";

const std::vector<TableMatrixRow>& rows() {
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

TEST_F(KernelTest, ProjectionAndModuleTablePermissions) {
  // Probes of different tables reuse record keys; each table starts clean.
  for (const auto& row : rows()) {
    root(
        "DELETE repo_link; DELETE repo_link_reference; DELETE conversion_request; DELETE conversion_eligibility; "
        "DELETE repo_node; DELETE view; DELETE access_grant;");
    run_permission_matrix(*this, {row});
  }
}

}  // namespace
}  // namespace kavro::test
