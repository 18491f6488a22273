// PostgresServer: a throwaway PostgreSQL server for one test, reachable only through a Unix
// socket in its own temporary directory (no TCP).
//
//   auto started = test_support::PostgresServer::start();
//   if (!started.server) GTEST_SKIP() << "PostgreSQL tests skipped: " << started.skip_reason;
//   vesk_datastore::PostgreSQLDataStore store(started.server->conninfo());
//
// start() finds initdb and pg_ctl through `pg_config --bindir`, creates a cluster with trust
// authentication and starts it; as root the server runs as the user "postgres" (through
// runuser), since PostgreSQL refuses to run as root. The destructor stops the server and removes
// the directory. When anything needed is missing, start() gives the reason instead.
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace test_support {

class PostgresServer {
 public:
  // The outcome of start(): a running server, or why there is none.
  struct Started {
    std::unique_ptr<PostgresServer> server;
    std::string skip_reason;
  };

  static Started start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // libpq connection text for database `dbname` as the superuser "postgres".
  std::string conninfo(const std::string& dbname = "postgres") const;

 private:
  PostgresServer() = default;

  TempDir _dir;
  std::string _bindir;
  bool _as_postgres = false;
  bool _running = false;
};

}  // namespace test_support
