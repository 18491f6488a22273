// open_sql_store: an SQL data store of one backend for one test, with what keeps it alive.
//
//   auto opened = test_support::open_sql_store(GetParam());   // "sqlite" or "postgresql"
//   if (!opened.store) GTEST_SKIP() << opened.skip_reason;
//   opened.store->execute_script(ddl_for(GetParam()));
//
// SQLite gets a fresh database file in a temporary directory; PostgreSQL a fresh database on
// the process's throwaway server (support/postgres_server.hpp). Without one, `skip_reason` reads
// "PostgreSQL tests skipped: <reason>".
// Header-only: include it only in test binaries that link vesk_datastore.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/postgres_server.hpp"
#include "support/temp_dir.hpp"
#include "vesk_datastore/sql/postgresql_data_store.hpp"
#include "vesk_datastore/sql/sqlite_data_store.hpp"

namespace test_support {

struct OpenedSqlStore {
  // Declared before the store, so the store closes before its database is dropped.
  PostgresDatabase database;
  std::unique_ptr<TempDir> dir;
  std::shared_ptr<vesk_datastore::BaseSQLDataStore> store;
  std::string skip_reason;
};

inline OpenedSqlStore open_sql_store(std::string_view backend) {
  OpenedSqlStore opened;
  if (backend == "sqlite") {
    opened.dir = std::make_unique<TempDir>();
    opened.store = std::make_shared<vesk_datastore::SQLiteDataStore>((opened.dir->path() / "store.db").string());
    return opened;
  }
  opened.database = PostgresDatabase::create();
  if (!opened.database) {
    opened.skip_reason = "PostgreSQL tests skipped: " + opened.database.skip_reason();
    return opened;
  }
  opened.store = std::make_shared<vesk_datastore::PostgreSQLDataStore>(opened.database.conninfo());
  return opened;
}

}  // namespace test_support
