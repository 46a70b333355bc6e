#include "conversion_world.hpp"

#include <fstream>
#include <stdexcept>

#include "conversion/conversion_snapshot.hpp"
#include "conversion/path_tail.hpp"
#include "db_client_fixture.hpp"
#include "json/writer.hpp"
#include "kernel_fixture.hpp"

namespace kavro::test {
namespace {

std::string sql_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

ConversionWorld::ConversionWorld() : where_(fresh_database()) {
  load_kernel(where_, bucket_.path());
  expect_ok(root_sql(where_, R"(
    CREATE user:boss SET email = 'boss@example.org', password_hash = crypto::argon2::generate('boss-pw'), is_admin = true;
    CREATE user:alice SET email = 'alice@example.org', password_hash = crypto::argon2::generate('alice-pw');
  )"));
  system_ = connect_test_client(where_);
}

session::RequestSession ConversionWorld::session_as(std::string_view who) const {
  const std::string name(who);
  auto token = record_signin(where_, "user", {{"email", name + "@example.org"}, {"password", name + "-pw"}});
  if (!token) throw std::runtime_error("sign-in refused for " + name);
  auto client = db::make_client(db_front().endpoint, where_.ns, where_.db, "acme", files_.path().string(), std::nullopt,
                                system_.http, *token);
  if (!client) throw std::runtime_error(client.error().text());
  session::RequestSession s;
  s.ns = where_.ns;
  s.incarnation = incarnation_;
  s.database = where_.db;
  s.expected_principal = "user:" + name;
  s.principal = s.expected_principal;
  s.client = std::move(*client);
  return s;
}

nlohmann::json ConversionWorld::sql(std::string_view text) const { return expect_ok(root_sql(where_, text)); }

std::string ConversionWorld::grant(std::string_view prefix, std::string_view access) const {
  auto made = sql("RETURN (CREATE ONLY access_grant SET user = user:alice, path_prefix = " + sql_text(prefix) +
                  ", access = " + sql_text(access) + " RETURN VALUE <string>id);");
  return made.back().get<std::string>();
}

void ConversionWorld::revoke(const std::string& grant_id) const { sql("DELETE " + grant_id + ";"); }

void ConversionWorld::put_file(std::string_view path, std::string_view bytes) const {
  const auto p = files_.path() / path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ConversionWorld::record_conversion(std::string_view path, std::string_view body) const {
  auto root = fs::open_directory(files_.path());
  if (!root) throw std::runtime_error("open module dir: " + root.error().text());
  auto snapshot =
      conversion::capture_conversion_snapshot(std::make_shared<const fs::DirFd>(std::move(*root)), path, 1 << 24);
  if (!snapshot) throw std::runtime_error("capture: " + snapshot.error().text());
  const auto& source = snapshot->source;
  const auto tail = conversion::check_path_tail(path);

  // A new conversion replaces what the watcher recorded for the path before.
  sql("DELETE conversion_request WHERE path = " + sql_text(path) +
      "; DELETE repo_node WHERE dir = " + sql_text(conversion::row_dir(tail)) + " AND name = " + sql_text(tail.name) +
      " AND file_type = " + sql_text(tail.file_type) + ";");
  const auto row = sql("RETURN (CREATE ONLY repo_node SET dir = " + sql_text(conversion::row_dir(tail)) +
                       ", name = " + sql_text(tail.name) + ", file_type = " + sql_text(tail.file_type) +
                       ", body = " + sql_text(body) + ", byte_size = " + std::to_string(source.size) +
                       ", content_sha256 = " + sql_text(source.sha256) +
                       " RETURN <string>id AS id, <string>created_at AS created_at);")
                       .back();
  const auto id = row["id"].get<std::string>();
  const auto request =
      sql("RETURN (CREATE ONLY conversion_request SET node = " + id + ", path = " + sql_text(path) +
          ", operation = 'pdf_text', state = 'ready', attempt = 1, expires_at = time::now() + 1m RETURN VALUE "
          "<string>id);")
          .back()
          .get<std::string>();
  nlohmann::json record = {
      {"state", "ready"},
      {"request", request},
      {"attempt", 1},
      {"operation", "pdf_text"},
      {"source_path", std::string(path)},
      {"module", where_.ns + "@" + incarnation_},
      {"stage", where_.db},
      {"node_created_at", row["created_at"]},
      {"source_sha256", source.sha256},
      {"size", source.size},
      {"body_sha256", conversion::source_sha256_text(body)},
      {"source", nlohmann::json::parse(json::write_compact(conversion::conversion_source_json(source)))},
  };
  sql("UPDATE " + id + " SET conversion = " + record.dump() + " RETURN NONE;");
  return id;
}

}  // namespace kavro::test
