/*
 * Seeds and inspects repository files by composing SurrealQL text and running it as root through
 * the fixture. Paths and texts pass through sql_text before they enter a statement. A note's file
 * is stored before its row is created, so whatever the CREATE sets off already finds the file in
 * the bucket.
 */
#include "repo_notes.hpp"

namespace kavro::test {

namespace {
std::string bucket_file(std::string_view path) { return "type::file('repo', " + sql_text(path) + ")"; }
}  // namespace

void put_file(KernelTest& t, std::string_view path, std::string_view text) {
  t.root("file::put(" + bucket_file(path) + ", " + sql_text(text) + ");");
}

std::string file_text(KernelTest& t, std::string_view path) {
  const auto f = bucket_file(path);
  // An absent file and an empty one both give ''; file_exists tells them apart.
  return t.root_value("RETURN IF file::exists(" + f + ") { <string>file::get(" + f + ") } ELSE { '' };")
      .get<std::string>();
}

bool file_exists(KernelTest& t, std::string_view path) {
  return t.root_value("RETURN file::exists(" + bucket_file(path) + ");") == true;
}

std::string body_row(std::string_view id) {
  return "type::record('repo_node_body', record::id(" + std::string(id) + "))";
}

std::string put_note(KernelTest& t, std::string_view dir, std::string_view name, std::string_view text,
                     std::string_view file_type) {
  std::string path = std::string(dir) + std::string(name);
  if (!file_type.empty()) path += "." + std::string(file_type);
  put_file(t, path, text);
  // $id carries the new record's id to the last expression, whose value is returned. UPDATE
  // changes existing rows only, so the body row must be there once CREATE is done.
  const auto id =
      t.root_value("LET $t = " + sql_text(text) + "; LET $id = (CREATE ONLY repo_node SET dir = " + sql_text(dir) +
                   ", name = " + sql_text(name) + ", file_type = " + sql_text(file_type) +
                   ", body_len = string::len($t), byte_size = string::len($t)" +
                   ", content_sha256 = crypto::sha256($t) RETURN id).id;" +
                   " UPDATE type::record('repo_node_body', record::id($id)) SET body = $t RETURN NONE; $id;");
  return id.get<std::string>();
}

}  // namespace kavro::test
