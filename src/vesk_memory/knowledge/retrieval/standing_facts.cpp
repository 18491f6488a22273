/*
 * Sorts graph facts into those kept and those whose owning memory rows are all known to be
 * missing. It first gathers what can be settled without a read, in one map of memory id to
 * standing shared by all facts. It then reads undecided owners in rounds, each round adding its
 * answers to that map before the next decides. Last, it rebuilds the kept list in the original
 * order and collects each missing memory once, for the caller to detach.
 */
#include "vesk_memory/knowledge/retrieval/standing_facts.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/models/memory_row_source.hpp"

namespace vesk_memory::knowledge {

namespace {

// The memory ids of a record's owners, or nothing when an owner is not a memory row.
std::optional<std::vector<std::string>> owner_memory_ids(const host::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  host::Json owners = metadata.value(std::string(KG_OWNER_SOURCE_IDS_METADATA_KEY), host::Json());
  // A record without an owner list falls back to its single source id.
  if (!owners.is_array()) {
    const host::Json source = metadata.value(std::string(KG_SOURCE_ID_METADATA_KEY), host::Json());
    owners = source.is_string() ? host::Json::array({source}) : host::Json::array();
  }
  // No owners gives no answer rather than an empty list, so such a record is never judged and
  // stays.
  if (owners.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const host::Json& owner : owners) {
    // One owner that is no memory row settles the whole record, even when its other owners are
    // gone.
    if (!owner.is_string()) return std::nullopt;
    std::optional<std::string> memory_id = memory_id_of_row_source(owner.get_ref<const std::string&>());
    if (!memory_id) return std::nullopt;
    ids.push_back(std::move(*memory_id));
  }
  return ids;
}

enum class Standing { stands, gone, unknown };

host::Task<Standing> read_standing(clients::ReadsMemoryById& reader, std::string memory_id) {
  try {
    const std::optional<bool> exists = co_await reader.memory_exists(std::move(memory_id));
    // An empty answer means existence could not be told, which must not be taken for absence.
    if (!exists) co_return Standing::unknown;
    co_return *exists ? Standing::stands : Standing::gone;
  } catch (const host::Exception&) {
    co_return Standing::unknown;
  }
}

}  // namespace

host::Task<StandingFacts> keep_facts_of_standing_memories(std::vector<KnowledgeFact> facts,
                                                          const std::vector<vesk_core::Chunk>& memory_rows,
                                                          clients::ReadsMemoryById& reader) {
  std::map<std::string, Standing, std::less<>> known;
  for (const vesk_core::Chunk& row : memory_rows) {
    // emplace never overwrites, so the first standing recorded for an id holds for the whole call.
    if (!row.id.empty()) known.emplace(row.id, Standing::stands);
  }
  // An owner whose record names another collection is read there, never here: to this reader
  // it stands.
  const std::optional<std::string> own_collection = reader.memory_collection();
  for (const KnowledgeFact& fact : facts) {
    const std::optional<std::vector<std::string>> owners = owner_memory_ids(fact.metadata);
    if (!owners || !fact.metadata.is_object()) continue;
    for (const std::string& id : *owners) {
      const host::Json mark = fact.metadata.value(owner_collection_key(memory_row_source_id(id)), host::Json());
      // When the reader names no collection, any text mark counts as another collection. The mark
      // found on one fact settles the id for every fact that shares it.
      if (mark.is_string() && (!own_collection || mark.get_ref<const std::string&>() != *own_collection))
        known.emplace(id, Standing::stands);
    }
  }
  // Each fact still undecided, with its owners and the next one to look at.
  struct Pending {
    std::size_t fact;
    std::vector<std::string> owners;
    std::size_t next = 0;
  };
  std::vector<Pending> pending;
  // Indexed like facts. Facts without a list of memory owners never enter pending, so they keep
  // false and are kept.
  std::vector<bool> dropped(facts.size(), false);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (auto owners = owner_memory_ids(facts[i].metadata)) pending.push_back({.fact = i, .owners = std::move(*owners)});
  }
  // For owners a and b, both missing: round one reads a, round two moves next to 1 and reads b,
  // round three finds next equal to 2 and drops the fact. Had b stood, round three would have kept
  // it.
  while (!pending.empty()) {
    // A fact with an owner known to stand, or unknown, is kept.
    std::set<std::string, std::less<>> to_read;
    std::vector<Pending> undecided;
    for (Pending& item : pending) {
      const bool stands = std::ranges::any_of(item.owners, [&](const std::string& id) {
        const auto found = known.find(id);
        return found != known.end() && found->second != Standing::gone;
      });
      // Leaving the fact out of undecided ends its reads, with dropped still false.
      if (stands) continue;
      // Every owner known so far is gone: on to the first not yet read.
      while (item.next < item.owners.size() && known.contains(item.owners[item.next])) ++item.next;
      if (item.next == item.owners.size()) {
        dropped[item.fact] = true;
        continue;
      }
      // The set makes facts that wait on the same owner share one read.
      to_read.insert(item.owners[item.next]);
      undecided.push_back(std::move(item));
    }
    pending = std::move(undecided);
    if (to_read.empty()) break;
    std::vector<host::Task<Standing>> reads;
    for (const std::string& id : to_read) reads.push_back(read_standing(reader, id));
    const std::vector<Standing> answers = co_await host::gather(std::move(reads));
    std::size_t index = 0;
    // The set has not changed since the reads were made, so walking it again pairs each id with
    // its own answer.
    for (const std::string& id : to_read) known.emplace(id, answers[index++]);
  }

  StandingFacts kept;
  std::set<std::string, std::less<>> gone_ids;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (!dropped[i]) {
      kept.facts.push_back(std::move(facts[i]));
      continue;
    }
    const std::optional<std::vector<std::string>> owners = owner_memory_ids(facts[i].metadata);
    // Only facts with a list of owners can be dropped, so the optional holds a value here.
    for (const std::string& id : *owners) {
      // An id owned by several dropped facts is listed once, with the scope of the first of them.
      if (!gone_ids.insert(id).second) continue;
      host::Json scope = host::Json::object();
      for (std::string_view name : {KG_GRAPH_NAMESPACE_METADATA_KEY, KG_APP_ID_METADATA_KEY}) {
        const host::Json value = facts[i].metadata.value(std::string(name), host::Json());
        if (value.is_string()) scope[std::string(name)] = value;
      }
      kept.gone.push_back({.memory_id = id, .source_id = memory_row_source_id(id), .metadata = std::move(scope)});
    }
  }
  co_return kept;
}

}  // namespace vesk_memory::knowledge
