/*
 * Turns the first entry of a Neo4j "errors" list into the exception class its status code calls
 * for.
 */
#include "vesk_datastore/graph/neo4j_errors.hpp"

#include <string_view>
#include <utility>

namespace vesk_datastore {

Neo4jError::Neo4jError(std::string code, std::string server_message)
    : _code(std::move(code)), _server_message(std::move(server_message)) {
  // Reads the members, since the parameters of similar name are already moved from.
  set_message(_code + ": " + _server_message);
}

void raise_neo4j_error(const host::Json& errors) {
  // Later entries are not reported.
  const host::Json& first = errors.at(0);
  std::string code;
  std::string message;
  if (first.is_object()) {
    if (first.contains("code") && first["code"].is_string()) code = first["code"].get<std::string>();
    if (first.contains("message") && first["message"].is_string())
      message = first["message"].get<std::string>();
  }
  // The classification is the second dotted part: "Neo.<Classification>.<Category>.<Title>".
  const std::string_view view(code);
  // `view` points into `code`, which is moved only in the branch that throws, so each later test
  // still reads it intact.
  if (view.starts_with("Neo.ClientError.")) throw ClientError(std::move(code), std::move(message));
  if (view.starts_with("Neo.TransientError.")) throw TransientError(std::move(code), std::move(message));
  if (view.starts_with("Neo.DatabaseError.")) throw DatabaseError(std::move(code), std::move(message));
  // Without a readable code, the message starts with ": ".
  throw Neo4jError(std::move(code), std::move(message));
}

}  // namespace vesk_datastore
