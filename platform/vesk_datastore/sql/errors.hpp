// Errors of the SQL data stores' own engines (SQLite keeps sqlite/errors.hpp's kinds).
// The C++ names carry "SQL" to stay apart from the graph store's kinds in this namespace;
// class_name() keeps the usual "DatabaseError" / "IntegrityError".
//
//   try { store.create(model, rows); }
//   catch (const vesk_datastore::SQLIntegrityError& e) { if (e.sqlstate() == "23505") ...; }
#pragma once

#include <string>

#include "host/errors.hpp"

namespace vesk_datastore {

// A failure reported by the database server or its client library: connecting, running a
// statement, reading a result. `sqlstate` is the server's five-character code, empty when the
// failure happened on the client side (a lost connection, say).
class SQLDatabaseError : public virtual host::Exception {
 public:
  SQLDatabaseError(std::string message, std::string sqlstate);
  std::string class_name() const override { return "DatabaseError"; }
  std::string module_name() const override { return "vesk_datastore"; }
  const std::string& sqlstate() const noexcept { return _sqlstate; }

 private:
  std::string _sqlstate;
};

// A violated constraint (SQLSTATE class 23): a repeated primary key, say.
class SQLIntegrityError : public SQLDatabaseError {
 public:
  using SQLDatabaseError::SQLDatabaseError;
  std::string class_name() const override { return "IntegrityError"; }
};

}  // namespace vesk_datastore
