// The Neo4j graph store's error kinds: a statement the server refused, by its status code's
// classification.
//
//   try { co_await store.query(text, params); }
//   catch (const vesk_datastore::TransientError& e) { /* may succeed when retried */ }
//   catch (const vesk_datastore::Neo4jError& e) { log(e.class_name(), e.code()); }
//
//   Neo4jError        any error the server reported in "errors" (module "neo4j.exceptions")
//   +- ClientError    "Neo.ClientError.*": the request was wrong (syntax, types, credentials)
//   +- TransientError "Neo.TransientError.*": the same request may succeed later
//   +- DatabaseError  "Neo.DatabaseError.*": the database failed
//
// NOTE: every kind derives virtually from host::Exception only. Failures to reach the server
// at all are the HTTP layer's own kinds (http::ConnectError, http::ReadTimeout, ...).
#pragma once

#include <string>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_datastore {

class Neo4jError : public virtual host::Exception {
 public:
  // The message reads "<code>: <server message>".
  Neo4jError(std::string code, std::string server_message);

  std::string class_name() const override { return "Neo4jError"; }
  std::string module_name() const override { return "neo4j.exceptions"; }

  // The status code, e.g. "Neo.ClientError.Statement.SyntaxError".
  const std::string& code() const noexcept { return _code; }
  const std::string& server_message() const noexcept { return _server_message; }

 private:
  std::string _code;
  std::string _server_message;
};

#define VESK_DATASTORE_DECLARE_NEO4J_ERROR(Name)                                      \
  class Name : public Neo4jError {                                                      \
   public:                                                                              \
    Name(std::string code, std::string server_message)                                  \
        : Neo4jError(std::move(code), std::move(server_message)) {}                     \
    std::string class_name() const override { return #Name; }                           \
  }

VESK_DATASTORE_DECLARE_NEO4J_ERROR(ClientError);
VESK_DATASTORE_DECLARE_NEO4J_ERROR(TransientError);
VESK_DATASTORE_DECLARE_NEO4J_ERROR(DatabaseError);

#undef VESK_DATASTORE_DECLARE_NEO4J_ERROR

// Raises the kind of the first entry of a non-empty Neo4j "errors" list ({"code",
// "message"}); an entry without a readable code raises Neo4jError itself.
[[noreturn]] void raise_neo4j_error(const host::Json& errors);

}  // namespace vesk_datastore
