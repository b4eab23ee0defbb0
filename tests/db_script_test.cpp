// Splitting a file of SQL into statements as the mariadb client reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/script.h"

namespace artshow::db {
namespace {

using ::testing::ElementsAreArray;

// Each row of the table is one script with the statements expected from it. The delimiter itself
// is dropped, while text inside quotes or inside a statement's comments comes back exactly as
// written.
TEST(SqlScript, SplitsAtTheDelimiterOutsideQuotesAndComments) {
  struct Case {
    const char* name;
    const char* script;
    // In order, without the blanks around them; an empty list means the script holds nothing to
    // run.
    std::vector<std::string> statements;
  };
  // In the delimiter row, the two slashes end a statement until the lower-case line brings the
  // semicolon back, so the block keeps its inner semicolons and neither delimiter line is
  // returned.
  const Case cases[] = {
      {"plain", "SELECT 1;\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"last without delimiter", "SELECT 1;\n  SELECT 2\n", {"SELECT 1", "SELECT 2"}},
      {"only comments and blanks", "-- a\n# b\n/* c; */\n;\n", {}},
      {"leading comment dropped", "-- header; with a semicolon\nSELECT 1;", {"SELECT 1"}},
      {"comment inside kept", "SELECT 1 -- one; two\n+ 1;", {"SELECT 1 -- one; two\n+ 1"}},
      {"quotes",
       "SELECT ';', \"a;b\", `c;d`, 'it''s; \\' ;';",
       {"SELECT ';', \"a;b\", `c;d`, 'it''s; \\' ;'"}},
      {"block comment", "SELECT /* ; */ 1;", {"SELECT /* ; */ 1"}},
      {"delimiter lines",
       "SET x = 1;\nDELIMITER //\nBEGIN NOT ATOMIC\n  SELECT 1;\n  SELECT 2;\nEND//\ndelimiter ;\nSELECT 3;",
       {"SET x = 1", "BEGIN NOT ATOMIC\n  SELECT 1;\n  SELECT 2;\nEND", "SELECT 3"}},
      {"a double dash without blank is no comment", "SELECT 1--1;", {"SELECT 1--1"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SplitSqlScript(c.script), ElementsAreArray(c.statements)) << c.name;
  }
}

}  // namespace
}  // namespace artshow::db
