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

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

// A put-back record the owner's delete held before it listed its rows, at the version the hold
// wrote (on Elasticsearch its `_seq_no` and `_primary_term`): released at that version only.
struct HeldPutBack {
  std::string duplicate_id;
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 1;
};

struct OwnerDelete {
  // By id: the ids it named. Absent: a delete of a scope or by query.
  std::optional<std::vector<std::string>> named;
  std::vector<std::string> removed;  // the ids it removed
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::set<MemoryScope> scopes;
  // The records it held before listing (holds_put_backs): voided with the scope when it removed
  // a row, released when it removed none.
  std::vector<HeldPutBack> held;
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

// Whether `starting`, a delete about to list its rows, is one that voids its scope once it
// removes a row: it then holds its scope's records first, so that no put-back lands between its
// listing and its voiding.
bool holds_put_backs(const OwnerDelete& starting);

}  // namespace vesk_memory::clients
