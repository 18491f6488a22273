// PostgresServer: a throwaway PostgreSQL server for the tests of one process, reachable only
// through a Unix socket in its own temporary directory (no TCP), with a fresh database per test.
//
//   test_support::PostgresDatabase db = test_support::PostgresDatabase::create();
//   if (!db) GTEST_SKIP() << "PostgreSQL tests skipped: " << db.skip_reason();
//   vesk_datastore::PostgreSQLDataStore store(db.conninfo());
//
// The server is started by the first test that asks for one and stopped when the process exits:
// creating a cluster costs far more than a database, so the tests share one cluster and each
// gets an empty database of its own (dropped again when its PostgresDatabase goes).
//
// The server start finds initdb, pg_ctl, createdb and dropdb through `pg_config --bindir`, creates a
// cluster with trust authentication (a copy of one made before on the machine, when there is one)
// and starts it; as root the server runs as the user
// "postgres" (through runuser), since PostgreSQL refuses to run as root. The destructor stops
// the server and removes the directory. When anything needed is missing, PostgresDatabase::create()
// gives the reason instead, in every test of the process.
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

  // The process's server, started on first use and stopped at exit; or why there is none.
  static const Started& shared();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // libpq connection text for database `dbname` as the superuser "postgres".
  std::string conninfo(const std::string& dbname = "postgres") const;

  // Creates the empty database `dbname`; false (with `error` filled in) when that fails.
  bool create_database(const std::string& dbname, std::string& error) const;
  // Drops `dbname`, closing any connection still open to it; failures are ignored (the
  // cluster goes at exit anyway).
  void drop_database(const std::string& dbname) const;
  // Stops the server at once, as a crash would (pg_ctl restart -m immediate), and starts it
  // again; returns once it accepts connections. Every open connection breaks. False when the
  // restart failed.
  bool restart_immediately() const;
  // The path of the server's Unix socket.
  std::string socket_path() const;

 private:
  PostgresServer() = default;
  static Started start();

  // Makes the cluster in <dir>/data; false (with `error` filled in) when that fails.
  bool create_cluster(std::string& error) const;
  // The start of every command line: from the data's own directory, as "postgres" if root.
  std::string command_prefix() const;

  TempDir _dir;
  std::string _bindir;
  bool _as_postgres = false;
  bool _running = false;
  int _owner_pid = 0;  // the process that started the server
};

// A fresh database on the process's shared server, for one test. Move-only; dropped on
// destruction. Empty (false) when there is no server, with the reason in skip_reason().
class PostgresDatabase {
 public:
  static PostgresDatabase create();
  PostgresDatabase() = default;
  ~PostgresDatabase();
  PostgresDatabase(PostgresDatabase&& other) noexcept;
  PostgresDatabase& operator=(PostgresDatabase&& other) noexcept;
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  explicit operator bool() const noexcept { return _server != nullptr; }
  const std::string& skip_reason() const noexcept { return _skip_reason; }
  // REQUIRES: *this holds a database.
  std::string conninfo() const;
  // libpq connection text for this database through a TCP port on loopback (a proxy's).
  std::string conninfo_on_port(int port) const;
  // REQUIRES: *this holds a database.
  const PostgresServer& server() const { return *_server; }

 private:
  void drop() noexcept;

  const PostgresServer* _server = nullptr;
  std::string _name;
  std::string _skip_reason;
};

}  // namespace test_support
