#include "kernel_fixture.hpp"

#include <utility>
#include <vector>

namespace kavro::schema_guard::testing {
namespace {

struct Row {
  const char* table;
  const char* field;
  const char* type;  // nullptr: any
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"access_grant", "user", "record<user>"},
      {"access_grant", "path_prefix", "string"},
      {"access_grant", "access", "string"},
      {"access_grant", "enabled", "bool"},
      {"repo_node", "dir", "string"},
      {"repo_node", "name", "string"},
      {"repo_node", "file_type", "string"},
      {"repo_node", "properties", "object"},
      {"repo_node", "searchable_name", "string"},
      {"repo_node", "body", nullptr},
      {"repo_node", "content_sha256", "option<string>"},
      {"repo_node", "embedding_body", nullptr},
      {"repo_link", "in", "record<repo_node>"},
      {"repo_link", "out", "record<repo_node>"},
      {"repo_link", "ordinal", "int"},
      {"user", "is_admin", "bool"},
      {"user", "enabled", "bool"},
      {"user", "root_subject", "option<string>"},
      {"user", "module_incarnation", "option<uuid>"},
      {"user", "must_reset_password", "bool"},
      {"mcp_audit", "tool", "string"},
      {"mcp_audit", "user", "record<user>"},
      {"mcp_audit", "outcome", "string"},
      {"mcp_audit", "inputs", nullptr},
      {"mcp_audit", "outputs", nullptr},
  };
  return kRows;
}

const char* const kTables[] = {"access_grant", "repo_node", "repo_link", "user", "mcp_audit"};

}  // namespace

std::string kernel_contract_json(const std::string& extra_access, const std::string& extra_table) {
  std::string out =
      "{\n \"format\": \"kavro.kernel-schema/v1\",\n \"accesses\": [\n"
      "  {\"name\": \"user\", \"scope\": \"DATABASE\"},\n"
      "  {\"name\": \"module_session\", \"scope\": \"DATABASE\", \"record_refresh\": {\"entry\": \"grant_only\", "
      "\"grant_duration\": \"5m\", \"token_duration\": \"5m\", \"session_duration\": \"10m\"}}";
  if (!extra_access.empty()) out += ",\n  " + extra_access;
  out += "\n ],\n \"buckets\": [\"repo\"],\n \"tables\": [\n";
  bool first_table = true;
  for (const char* table : kTables) {
    if (!first_table) out += ",\n";
    first_table = false;
    out += std::string("  {\"name\": \"") + table + "\", \"fields\": [";
    bool first = true;
    for (const auto& r : rows()) {
      if (std::string(r.table) != table) continue;
      if (!first) out += ", ";
      first = false;
      out += std::string("{\"name\": \"") + r.field + "\"";
      if (r.type) out += std::string(", \"type\": \"") + r.type + "\"";
      out += "}";
    }
    out += "]}";
  }
  if (!extra_table.empty()) out += ",\n  " + extra_table;
  out += "\n ]\n}\n";
  return out;
}

std::string kernel_schema_surql() {
  std::string out =
      "DEFINE ACCESS user ON DATABASE TYPE RECORD SIGNIN (SELECT * FROM user WHERE false) COMMENT 'people';\n"
      "DEFINE ACCESS module_session ON DATABASE TYPE RECORD WITH REFRESH\n"
      "  DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m COMMENT 'sessions';\n"
      "DEFINE BUCKET repo BACKEND \"memory\" COMMENT 'files';\n";
  for (const char* table : kTables) {
    out += std::string("DEFINE TABLE ") + table + " SCHEMALESS COMMENT 'kernel';\n";
  }
  for (const auto& r : rows()) {
    out += std::string("DEFINE FIELD ") + r.field + " ON " + r.table + " TYPE " + (r.type ? r.type : "any") +
           " COMMENT 'kernel';\n";
  }
  return out;
}

}  // namespace kavro::schema_guard::testing
