// The root's own form of the account table laid over the kernel's account
// files: what the registry text defines is its statement there, the rest of
// the kernel files stays byte for byte, and a later change of either text
// shows in what the root's sync is given.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "kernel/kernel_schema.hpp"
#include "schema_apply/root_account_form.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/define_only.hpp"
#include "source_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;

const stdfs::path kSchema = kavro::test::source_dir() / "module-template/system/database/schema";
constexpr const char* kTable = "database/schema/020_tables/user/010_table.surql";
constexpr const char* kEvents = "database/schema/040_events/user.surql";

// The template's schema sources as the sync reads them.
std::map<std::string, std::string> template_sources() {
  std::map<std::string, std::string> out;
  auto files = list_schema_sources(kSchema);
  EXPECT_TRUE(files);
  for (const auto& file : files.value_or(std::vector<stdfs::path>{})) {
    out.emplace("database/schema/" + file.lexically_relative(kSchema).generic_string(),
                schema_guard::define_only_text(test::read_file(file)));
  }
  return out;
}

// The statement each definition of `text` ends with, by kind, name and table.
std::map<schema_guard::DdlIdentity, std::string> statements_of(std::string_view text) {
  std::map<schema_guard::DdlIdentity, std::string> out;
  for (auto& d : schema_guard::ddl_definitions_with_statements(text)) {
    out[{d.kind, d.name, d.table}] = std::move(d.statement);
  }
  return out;
}

TEST(RootAccountForm, TheRegistryFormStandsInTheKernelAccountFilesAndNowhereElse) {
  const auto sources = template_sources();
  const auto laid = lay_root_account_form(sources);
  // Only the files where the root's form says something else change; the
  // functions the two forms share word for word (spacing aside) stay.
  std::vector<std::string> changed;
  for (const auto& [key, unused] : laid) changed.push_back(key);
  EXPECT_EQ(changed, (std::vector<std::string>{kTable, kEvents}));

  // Every registry definition is the registry's statement in what the root is
  // given; every kernel definition the registry lacks is the kernel's.
  std::map<schema_guard::DdlIdentity, std::string> given;
  for (const auto& [key, text] : sources) {
    const auto at = laid.find(key);
    for (auto& [identity, statement] : statements_of(at != laid.end() ? at->second : text)) {
      EXPECT_FALSE(given.contains(identity)) << identity.kind << " " << identity.name << " twice";
      given[identity] = std::move(statement);
    }
  }
  const auto registry = statements_of(kernel::KERNEL_REGISTRY_TEXTS[2]);
  for (const auto& [identity, statement] : registry) {
    SCOPED_TRACE(identity.kind + " " + identity.name);
    ASSERT_TRUE(given.contains(identity));
    EXPECT_TRUE(same_definition(given[identity], statement)) << given[identity];
  }
  const auto kernel_events = statements_of(sources.at(kEvents));
  for (const auto& [identity, statement] : kernel_events) {
    if (!registry.contains(identity)) {
      EXPECT_EQ(given[identity], statement) << identity.name;
    }
  }
  EXPECT_NE(laid.at(kTable).find("DEFINE FIELD OVERWRITE home_module ON user"), std::string::npos);
  EXPECT_NE(laid.at(kEvents).find("name = $after.name"), std::string::npos);
  // Comments and untouched statements keep their bytes.
  EXPECT_NE(laid.at(kEvents).find("-- Disabling an account ends every credential it holds"), std::string::npos);
}

TEST(RootAccountForm, LaterChangesOfEitherFormReachTheRoot) {
  auto sources = template_sources();
  // A field the kernel adds to its account table later, and one it changes
  // that the registry form keeps as its own.
  sources[kTable] += "\nDEFINE FIELD later ON user TYPE option<string> COMMENT 'added later';\n";
  const auto name_at = sources[kTable].find("DEFINE FIELD name ON user TYPE option<string>");
  ASSERT_NE(name_at, std::string::npos);
  sources[kTable].replace(name_at, 45, "DEFINE FIELD name ON user TYPE option<string | int>");
  const auto laid = lay_root_account_form(sources);
  const auto given = statements_of(laid.at(kTable));
  EXPECT_TRUE(given.contains({"field", "later", "user"}));
  EXPECT_NE(given.at({"field", "name", "user"}).find("TYPE string"), std::string::npos)
      << given.at({"field", "name", "user"});

  // Without the account table file nothing is appended anywhere.
  sources.erase(kTable);
  const auto without = lay_root_account_form(sources);
  EXPECT_FALSE(without.contains(kTable));
}

TEST(RootAccountForm, SameDefinitionLooksPastOverwriteCommentsAndSpacing) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"DEFINE FIELD x ON t TYPE int", "DEFINE FIELD OVERWRITE x ON t\n\tTYPE  int", true},
      {"define field x on t type int -- note\n", "DEFINE FIELD IF NOT EXISTS x on t type int", true},
      {"DEFINE FIELD x ON t TYPE int", "DEFINE FIELD x ON t TYPE string", false},
      {"DEFINE FIELD x ON t COMMENT 'a  b'", "DEFINE FIELD x ON t COMMENT 'a b'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_definition(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace kavro::schema_apply
