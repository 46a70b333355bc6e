/*
 * Brings the module template's kernel and tool declarations into a test's database or folder.
 * load_kernel joins the files from kernel_source into one text, with a marker before each, and
 * walks the answers in the same order to name the file of a failed statement. The two functions
 * for declarations are independent of each other: one copies files to disk, the other parses them
 * and writes rows.
 */
#include "kernel_fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "capability_markdown/declared_tool.hpp"
#include "kernel/kernel_source.hpp"
#include "source_dir.hpp"

namespace kavro::test {
namespace {

// No kernel statement may return a string that starts like this, or load_kernel would take it for
// a marker.
constexpr std::string_view kFileMarker = "kavro-kernel-file:";

}  // namespace

namespace {

std::filesystem::path g_kernel_checkout;  // empty: this checkout

}  // namespace

std::filesystem::path kernel_schema_dir() {
  // Only the schema follows the chosen checkout; the declaration functions below read from
  // source_dir() in either case.
  return (g_kernel_checkout.empty() ? kavro::test::source_dir() : g_kernel_checkout) /
         "module-template/system/database/schema";
}

// Sets a plain global without a lock.
void use_kernel_checkout(std::filesystem::path checkout) { g_kernel_checkout = std::move(checkout); }

std::vector<kernel::KernelSourceFile> kernel_source(const std::filesystem::path& module_root) {
  auto files = kernel::read_kernel_source(kernel_schema_dir(), module_root.string());
  if (!files) throw std::runtime_error(files.error().text());
  return std::move(*files);
}

std::vector<std::string> kernel_schema_relative_paths() {
  std::vector<std::string> out;
  // The root may be empty here because the file texts, where it is filled in, are thrown away.
  for (auto& file : kernel_source("")) out.push_back(std::move(file.path));
  return out;
}

void load_kernel(const TestDatabase& where, const std::filesystem::path& module_root) {
  // One request and one engine call for the whole kernel: a request per
  // file costs the front a session and a round trip each, and a call per
  // statement (the front's way with a text of many) a quarter more than one
  // call, across the many tests that load it. A marker statement before
  // each file tells which file a failed statement came from.
  const auto files = kernel_source(module_root);
  std::string text;
  for (size_t i = 0; i < files.size(); ++i) {
    // The file with index 3 is preceded by RETURN 'kavro-kernel-file:3'; and that string comes
    // back as the statement's result.
    text += "RETURN '" + std::string(kFileMarker) + std::to_string(i) + "';\n";
    text += files[i].text;
    // The line break ends a comment on the file's last line, and the semicolon closes a last
    // statement that has none, so the next marker stands alone.
    text += "\n;\n";
  }
  const auto answer = root_sql_whole(where, text);
  if (!answer.is_array()) throw std::runtime_error("kernel load: not a statement array: " + answer.dump());
  size_t file = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    const auto& statement = answer[i];
    // An entry without a status counts as failed too.
    if (statement.value("status", "") != "OK") {
      throw std::runtime_error(files[file].path + ": statement failed: " + statement.dump());
    }
    const auto result = statement.find("result");
    if (result != statement.end() && result->is_string() &&
        result->get_ref<const std::string&>().starts_with(kFileMarker)) {
      // Later failures belong to this file until the next marker: "kavro-kernel-file:12" sets the
      // index to 12. The marker of file 0 comes first, so the starting value is right as well.
      file = std::stoul(result->get_ref<const std::string&>().substr(kFileMarker.size()));
    }
  }
}

void copy_template_declarations(const std::filesystem::path& module_root) {
  const auto template_system = kavro::test::source_dir() / "module-template/system";
  // Also creates the system folder that the next copy needs. Existing files are overwritten, so
  // the function can run again on the same root.
  std::filesystem::create_directories(module_root / "system/tools");
  std::filesystem::copy_file(template_system / "declaration.json", module_root / "system/declaration.json",
                             std::filesystem::copy_options::overwrite_existing);
  for (const auto& entry : std::filesystem::directory_iterator(template_system / "tools")) {
    std::filesystem::copy_file(entry.path(), module_root / "system/tools" / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

void project_template_declarations(const TestDatabase& where) {
  const auto tools = kavro::test::source_dir() / "module-template/system/tools";
  for (const auto& entry : std::filesystem::directory_iterator(tools)) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file name without its extension becomes the tool's name, both for the parser and in the
    // row.
    const auto name = entry.path().stem().string();
    auto tool = capability_markdown::parse_tool_declaration(name, text);
    if (!tool) throw std::runtime_error(name + ": " + tool.error());
    const nlohmann::json properties{{"handler", tool->handler},
                                    {"consent", tool->consent},
                                    {"summary", tool->summary},
                                    {"input_schema", tool->input_schema}};
    // Both statements go in one request because the second needs $n from the first: the body row
    // has the same key as its node.
    expect_ok(root_sql(where, "LET $n = CREATE ONLY repo_node SET dir = 'system/tools/', name = " + sql_text(name) +
                                  ", file_type = 'md', properties = " + properties.dump() +
                                  "; UPDATE type::record('repo_node_body', record::id($n.id)) MERGE { body: " +
                                  sql_text(tool->description) + ", properties: " + properties.dump() + " };"));
  }
}

}  // namespace kavro::test
