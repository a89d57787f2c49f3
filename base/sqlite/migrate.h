// Schema migration for tables declared in code: creates a missing table, adds
// the columns an older file lacks and creates missing indexes. It never drops
// or changes what is there, so an older or newer program can share the file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace base::sqlite {

struct ColumnDef {
  std::string name;
  // Type and constraints as in CREATE TABLE, e.g. "varchar(64) NOT NULL".
  std::string decl;
  // The declaration used when the column is added to an existing table; SQLite
  // needs a default there for NOT NULL. Empty: `decl`.
  std::string add_decl;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
};

// Brings `table` up to its declaration in one transaction.
Status Migrate(Conn& conn, const TableDef& table);

}  // namespace base::sqlite
