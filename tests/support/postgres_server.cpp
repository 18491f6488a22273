#include "support/postgres_server.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace test_support {

namespace {

// The port names only the socket file and the server's System V keys (nothing listens on TCP);
// one per process (which has one server) keeps test processes running side by side from
// probing each other's keys.
int port() { return 20000 + static_cast<int>(::getpid() % 20000); }

// The first line `command` prints, or nothing when it fails.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[512];
  std::string line;
  if (std::fgets(buffer, sizeof buffer, pipe)) line = buffer;
  const int status = ::pclose(pipe);
  if (status != 0 || line.empty()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool runs(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PostgresServer::Started PostgresServer::start() {
  Started started;
  const auto bindir = output_of("pg_config --bindir");
  if (!bindir) {
    started.skip_reason = "pg_config not found";
    return started;
  }
  for (const char* tool : {"initdb", "pg_ctl", "createdb", "dropdb"}) {
    if (::access((*bindir + "/" + tool).c_str(), X_OK) != 0) {
      started.skip_reason = std::string(tool) + " not found in " + *bindir;
      return started;
    }
  }

  std::unique_ptr<PostgresServer> server(new PostgresServer());
  server->_bindir = *bindir;
  const std::filesystem::path& dir = server->_dir.path();
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (!user) {
      started.skip_reason = "running as root and there is no user postgres";
      return started;
    }
    if (!runs("command -v runuser >/dev/null")) {
      started.skip_reason = "running as root and runuser is missing";
      return started;
    }
    if (::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
      started.skip_reason = "cannot hand " + dir.string() + " to postgres";
      return started;
    }
    server->_as_postgres = true;
  }
  // The commands run from the data's own directory: the caller's may be closed to postgres.
  const std::string prefix = server->command_prefix();
  const std::string log = (dir / "server.log").string();
  if (!server->create_cluster(started.skip_reason)) return started;
  const std::string options = "-k '" + dir.string() + "' -c listen_addresses='' -p " +
                              std::to_string(port()) + " -c fsync=off";
  if (!runs(prefix + "'" + *bindir + "/pg_ctl' -D data -l '" + log + "' -w -t 60 -o \"" + options +
            "\" start >/dev/null 2>&1")) {
    started.skip_reason = "the server did not start: " + read_text(log);
    return started;
  }
  server->_running = true;
  server->_owner_pid = ::getpid();
  started.server = std::move(server);
  return started;
}

const PostgresServer::Started& PostgresServer::shared() {
  // Never destroyed before exit; its destructor stops the server then.
  static const Started started = start();
  return started;
}

PostgresServer::~PostgresServer() {
  // A forked child that exits runs this too: only the process that started the server stops it.
  if (!_running || ::getpid() != _owner_pid) return;
  // Immediate: the data is thrown away with the directory anyway.
  runs(command_prefix() + "'" + _bindir + "/pg_ctl' -D data -m immediate -w stop >/dev/null 2>&1");
}

bool PostgresServer::create_cluster(std::string& error) const {
  // A copy of a cluster this machine made before with the same PostgreSQL and user: initdb
  // costs about a second of CPU for every test process, a copy a tenth of that. The copy is
  // published by rename, so a template is always whole; any failure falls back to initdb.
  const auto version = output_of("'" + _bindir + "/initdb' --version");
  const std::filesystem::path template_dir =
      std::filesystem::temp_directory_path() /
      ("vesk-postgres-cluster-" + std::to_string(std::hash<std::string>{}(_bindir + (version ? *version : ""))) +
       (_as_postgres ? "-postgres" : "-" + std::to_string(::geteuid())));
  const std::string prefix = command_prefix();
  const std::string from = "'" + template_dir.string() + "'";
  if (std::filesystem::exists(template_dir / "PG_VERSION") && runs(prefix + "cp -a " + from + " data")) return true;
  runs("rm -rf '" + (_dir.path() / "data").string() + "'");

  if (!runs(prefix + "'" + _bindir + "/initdb' -D data -U postgres -A trust --no-sync >'" +
            (_dir.path() / "initdb.log").string() + "' 2>&1")) {
    error = "initdb failed: " + read_text(_dir.path() / "initdb.log");
    return false;
  }
  // Another process may publish its own at the same time: the first rename wins, the rest go.
  const std::string staged = "'" + template_dir.string() + ".staged-" + std::to_string(::getpid()) + "'";
  runs(prefix + "cp -a data " + staged + " && (mv -T " + staged + " " + from + " 2>/dev/null || rm -rf " + staged +
       ")");
  return true;
}

bool PostgresServer::restart_immediately() const {
  const std::string log = (_dir.path() / "server.log").string();
  // pg_ctl restart starts the server with the options of its last start (postmaster.opts).
  return runs(command_prefix() + "'" + _bindir + "/pg_ctl' -D data -l '" + log +
              "' -m immediate -w -t 60 restart >/dev/null 2>&1");
}

std::string PostgresServer::socket_path() const {
  return (_dir.path() / (".s.PGSQL." + std::to_string(port()))).string();
}

std::string PostgresServer::command_prefix() const {
  return "cd '" + _dir.path().string() + "' && " + (_as_postgres ? "runuser -u postgres -- " : "");
}

std::string PostgresServer::conninfo(const std::string& dbname) const {
  return "host=" + _dir.path().string() + " port=" + std::to_string(port()) +
         " user=postgres dbname=" + dbname;
}

bool PostgresServer::create_database(const std::string& dbname, std::string& error) const {
  const std::filesystem::path log = _dir.path() / ("createdb-" + dbname + ".log");
  if (runs(command_prefix() + "'" + _bindir + "/createdb' -h '" + _dir.path().string() + "' -p " +
           std::to_string(port()) + " -U postgres '" + dbname + "' >'" + log.string() + "' 2>&1")) {
    return true;
  }
  error = "createdb failed: " + read_text(log);
  return false;
}

void PostgresServer::drop_database(const std::string& dbname) const {
  runs(command_prefix() + "'" + _bindir + "/dropdb' --force -h '" + _dir.path().string() + "' -p " +
       std::to_string(port()) + " -U postgres '" + dbname + "' >/dev/null 2>&1");
}

PostgresDatabase PostgresDatabase::create() {
  static std::atomic<int> created{0};
  PostgresDatabase database;
  const PostgresServer::Started& shared = PostgresServer::shared();
  if (!shared.server) {
    database._skip_reason = shared.skip_reason;
    return database;
  }
  const std::string name = "test_" + std::to_string(++created);
  if (!shared.server->create_database(name, database._skip_reason)) return database;
  database._server = shared.server.get();
  database._name = name;
  return database;
}

PostgresDatabase::~PostgresDatabase() { drop(); }

PostgresDatabase::PostgresDatabase(PostgresDatabase&& other) noexcept
    : _server(std::exchange(other._server, nullptr)),
      _name(std::move(other._name)),
      _skip_reason(std::move(other._skip_reason)) {}

PostgresDatabase& PostgresDatabase::operator=(PostgresDatabase&& other) noexcept {
  if (this != &other) {
    drop();
    _server = std::exchange(other._server, nullptr);
    _name = std::move(other._name);
    _skip_reason = std::move(other._skip_reason);
  }
  return *this;
}

std::string PostgresDatabase::conninfo() const { return _server->conninfo(_name); }

std::string PostgresDatabase::conninfo_on_port(int port) const {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=" + _name;
}

void PostgresDatabase::drop() noexcept {
  if (_server == nullptr) return;
  _server->drop_database(_name);
  _server = nullptr;
}

}  // namespace test_support
