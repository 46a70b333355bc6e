#include "conversion_world.hpp"

#include <stdexcept>

#include "conversion/conversion_snapshot.hpp"
#include "conversion/path_tail.hpp"
#include "json/writer.hpp"

namespace kavro::test {

std::string ConversionWorld::record_conversion(std::string_view path, std::string_view body) const {
  auto root = fs::open_directory(module_dir());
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
  const auto row =
      sql("RETURN (CREATE ONLY repo_node SET dir = " + sql_text(conversion::row_dir(tail)) +
          ", name = " + sql_text(tail.name) + ", file_type = " + sql_text(tail.file_type) +
          ", byte_size = " + std::to_string(source.size) + ", content_sha256 = " + sql_text(source.sha256) +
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
      {"module", where().ns + "@" + incarnation()},
      {"stage", where().db},
      {"node_created_at", row["created_at"]},
      {"source_sha256", source.sha256},
      {"size", source.size},
      {"body_sha256", conversion::source_sha256_text(body)},
      {"source", nlohmann::json::parse(json::write_compact(conversion::conversion_source_json(source)))},
  };
  sql("UPDATE type::record('repo_node_body', record::id(" + id + ")) SET body = " + sql_text(body) +
      ", body_len = string::len(" + sql_text(body) + "), conversion = " + record.dump() + " RETURN NONE;");
  return id;
}

}  // namespace kavro::test
