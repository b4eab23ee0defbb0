// The migration for existing databases carries the summaries of the schema
// (tables, procedures, triggers) unchanged: a database migrated from an
// earlier schema keeps its summaries exactly as a new one does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace artshow::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from the "-- BEGIN summaries" line to the "-- END summaries" line.
std::string SummariesSection(const std::string& text) {
  const auto begin = text.find("-- BEGIN summaries");
  const auto end = text.find("-- END summaries");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return text.substr(begin, end - begin);
}

TEST(Schema, TheMigrationCarriesTheSummariesOfTheSchemaUnchanged) {
  const fs::path root = ARTSHOW_SOURCE_DIR;
  const std::string schema = SummariesSection(ReadFile(root / "db/schema.sql"));
  const std::string migration = SummariesSection(ReadFile(root / "db/migrations/001_summaries.sql"));
  ASSERT_FALSE(schema.empty());
  EXPECT_NE(schema.find("CREATE OR REPLACE TRIGGER"), std::string::npos);
  EXPECT_EQ(migration, schema);
}

}  // namespace
}  // namespace artshow::test
