// The facts of a search whose memories still stand. A graph record is owned by the memory rows
// it came from ("kg-memory-row:<id>" in its owner list); one whose every owner row is gone (a
// graph write that lost its race with a delete in another process, a clean-up that failed
// part way) must not answer a search, and is withdrawn.
//
//   StandingFacts kept = co_await keep_facts_of_standing_memories(std::move(facts), memory_rows, reader);
//   // kept.facts answer; kept.gone names the memories whose records are to be detached
//
// Rows the memory side of the same search found stand; every other owner is read by id, the
// reads of one round concurrently, a fact's owners one after the other until one stands. An
// owner that cannot be read counts as standing: a fact is dropped only for a memory known gone.
// An owner the record places in another collection than the reader's (memory_collection)
// stands: it is that collection's to read.
// A record owned by anything but memory rows is kept as it is.
//
// Do not include directly outside knowledge/retrieval.
#pragma once

#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/knowledge/models/schema.hpp"

namespace vesk_memory::knowledge {

struct StandingFacts {
  std::vector<KnowledgeFact> facts;
  // One per memory known gone that owned a dropped fact: its source id, and the scope (app id)
  // its records were read under.
  std::vector<KnowledgeDeleteTarget> gone;
};

host::Task<StandingFacts> keep_facts_of_standing_memories(std::vector<KnowledgeFact> facts,
                                                          const std::vector<vesk_core::Chunk>& memory_rows,
                                                          clients::ReadsMemoryById& reader);

}  // namespace vesk_memory::knowledge
