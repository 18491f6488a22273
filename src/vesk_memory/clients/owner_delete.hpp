// An owner's delete that was answered, and the one rule of what it voids of the records that
// maintenance keeps to put a deleted duplicate back (the dedupe job's put-back records). Every
// road that carries out an owner's delete (a client's delete and delete by query, the knowledge
// orchestrator's deletes by id standing for a scope or a query) hands its facts here, so that
// whether a delete was "the owner's scope" is decided once.
//
//   switch (clients::put_backs_voided_by(done)) {
//     case PutBacksVoided::named: ...  // the records of what it named or removed by id
//     case PutBacksVoided::scope: ...  // every record of its owner and scopes
//     case PutBacksVoided::none: ...
//   }
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

struct OwnerDelete {
  // By id: the ids it named. Absent: a delete of a scope or by query.
  std::optional<std::vector<std::string>> named;
  std::vector<std::string> removed;  // the ids it removed
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::set<MemoryScope> scopes;
};

enum class PutBacksVoided {
  none,
  // The records of the duplicates it named, and those kept in favour of a row it removed.
  named,
  // Every record of its owner (user and agent, those given) in its scopes.
  scope,
};

// By id: `named`, unless it named and removed nothing. A scope or query delete voids its scope
// only when it removed a row: one that removed nothing changed nothing the owner saw, and a
// duplicate deleted by a run stopped midway may be held by nothing but its record. An owner
// that names nobody (neither user nor agent), or no scope, voids nothing: empty names nothing.
PutBacksVoided put_backs_voided_by(const OwnerDelete& done);

}  // namespace vesk_memory::clients
