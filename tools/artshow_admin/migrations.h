#pragma once
// The migrations of db/migrations, compiled into the program that applies
// them, so that an operator needs nothing but artshow-admin.
#include <span>
#include <string_view>

namespace artshow::admin {

struct Migration {
  int version;             // the file's number: 1 for 001_indexes.sql
  std::string_view name;   // the file's name without ".sql"
  std::string_view sql;    // the file's text, for the mariadb client's syntax
};

// Every migration, in the order of their versions, which count from 1.
std::span<const Migration> Migrations();

}  // namespace artshow::admin
