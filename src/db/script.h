#pragma once
// Splitting a file of SQL statements, as the mariadb client reads one, into
// the statements to send one at a time: a statement ends at the delimiter
// (";" until a "DELIMITER" line names another) outside quotes and comments.
#include <string>
#include <string_view>
#include <vector>

namespace artshow::db {

// The statements of `script`, each without its delimiter. Statements that
// hold nothing but blanks and comments are left out; comments inside a
// statement stay in it.
std::vector<std::string> SplitSqlScript(std::string_view script);

}  // namespace artshow::db
