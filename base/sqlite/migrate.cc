/*
 * Brings a table up to its definition: creates it when absent, otherwise adds the columns it
 * lacks, then creates the missing indexes. Names are checked before the transaction opens because
 * they become part of the SQL text. Existing columns and indexes are matched by name alone, so a
 * changed declaration or index column list alters nothing already there. The commit comes last,
 * and a failing step returns before it.
 */
#include "base/sqlite/migrate.h"

#include <set>

namespace base::sqlite {

namespace {

// Identifiers come from code, but they are spliced into DDL, so anything
// other than a plain name is refused rather than quoted.
bool PlainIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Digits may not lead: a1 passes, 1a does not.
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Status CheckNames(const TableDef& t) {
  std::vector<const std::string*> names{&t.name};
  for (const auto& c : t.columns) names.push_back(&c.name);
  for (const auto& i : t.indexes) {
    names.push_back(&i.name);
    for (const auto& c : i.columns) names.push_back(&c);
    if (i.columns.empty()) return Failf("index {} has no columns", i.name);
  }
  for (const auto* n : names) {
    if (!PlainIdentifier(*n)) {
      return Failf("invalid identifier {:?} in table {}", *n, t.name);
    }
  }
  if (t.columns.empty()) return Failf("table {} has no columns", t.name);
  return {};
}

Result<std::set<std::string>> ExistingColumns(Conn& conn,
                                              const std::string& table) {
  TRY(Statement stmt, conn.Prepare("SELECT name FROM pragma_table_info(?)"));
  TRY_STATUS(stmt.Bind(1, table));
  std::set<std::string> out;
  while (true) {
    TRY(bool row, stmt.Step());
    if (!row) break;
    out.insert(stmt.Text(0));
  }
  return out;
}

}  // namespace

Status Migrate(Conn& conn, const TableDef& table) {
  TRY_STATUS(CheckNames(table));
  // An immediate transaction takes SQLite's write lock before the columns are read, so no other
  // connection can change the table between that look and the DDL.
  TRY(Transaction tx, conn.Begin(/*immediate=*/true));
  TRY(auto existing, ExistingColumns(conn, table.name));
  if (existing.empty()) {
    std::string ddl = "CREATE TABLE \"" + table.name + "\" (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const auto& c = table.columns[i];
      if (i > 0) ddl += ", ";
      ddl += "\"" + c.name + "\" " + c.decl;
    }
    ddl += ")";
    TRY_STATUS(conn.Exec(ddl));
  } else {
    for (const auto& c : table.columns) {
      if (existing.contains(c.name)) continue;
      // ADD COLUMN accepts less than CREATE TABLE does, a PRIMARY KEY for instance being refused,
      // so a column may carry a separate declaration for this case.
      const std::string& decl = c.add_decl.empty() ? c.decl : c.add_decl;
      TRY_STATUS(conn.Exec("ALTER TABLE \"" + table.name + "\" ADD COLUMN \"" +
                           c.name + "\" " + decl));
    }
  }
  // Indexes follow the columns, since one may cover a column added just above.
  for (const auto& idx : table.indexes) {
    std::string ddl = idx.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS \""
                                 : "CREATE INDEX IF NOT EXISTS \"";
    ddl += idx.name + "\" ON \"" + table.name + "\" (";
    for (size_t i = 0; i < idx.columns.size(); ++i) {
      if (i > 0) ddl += ", ";
      ddl += "\"" + idx.columns[i] + "\"";
    }
    ddl += ")";
    TRY_STATUS(conn.Exec(ddl));
  }
  return tx.Commit();
}

}  // namespace base::sqlite
