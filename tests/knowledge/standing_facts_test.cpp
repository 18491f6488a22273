// Which facts of a search stand: a fact is left out only when every memory owning it is known
// gone; memories the search's memory side found are taken as standing without a read, and an
// owner that cannot be read counts as standing.
#include "vesk_memory/knowledge/retrieval/standing_facts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using test_support::run_task;

// Memory rows by id: "stands", "gone", "unreadable" (no answer) or "fails" (the read raises).
class FakeReader final : public clients::ReadsMemoryById {
 public:
  explicit FakeReader(std::map<std::string, std::string> states) : _states(std::move(states)) {}

  // The id is logged before the state is looked up, so a read that raises or gives no answer still
  // counts in the expected reads.
  host::Task<std::optional<Json>> read_memory(std::string memory_id) override {
    reads.push_back(memory_id);
    // An id missing from the map reads as gone, which is why the "every owner gone" case can pass
    // no states and still expect its fact dropped.
    const std::string state = _states.contains(memory_id) ? _states.at(memory_id) : "gone";
    if (state == "fails") throw host::RuntimeError("read refused");
    // No value means the read gave no answer; the JSON null below is an answer, that the row does
    // not exist. Only that second one may count against a fact.
    if (state == "unreadable") co_return std::nullopt;
    if (state == "gone") co_return Json(nullptr);
    co_return Json{{"memory", "text"}};
  }

  std::vector<std::string> reads;

 private:
  std::map<std::string, std::string> _states;
};

KnowledgeFact fact(std::string id, Json metadata) {
  return {.fact_id = std::move(id), .text = "Ana works at Acme", .metadata = std::move(metadata)};
}

// Builds metadata in which each memory id becomes a prefixed owner: {"m1", "m2"} gives
// ["kg-memory-row:m1", "kg-memory-row:m2"].
Json owned_by(std::vector<std::string> memory_ids) {
  Json owners = Json::array();
  for (const std::string& id : memory_ids) owners.push_back("kg-memory-row:" + id);
  return {{"kg_owner_source_ids", owners}, {"graph_namespace", "memory"}};
}

TEST(StandingFacts, LeavesOutOnlyFactsWhoseEveryMemoryIsKnownGone) {
  struct Case {
    const char* name;
    Json metadata;
    std::map<std::string, std::string> states;
    bool kept;
    // The exact ids in the order they are read; an empty list means that no read may happen.
    std::vector<std::string> reads;
  };
  // In the case owned by m1 and then "found", no read is expected although m1 comes first, so all
  // owners must be checked against the found rows before any is read.
  const std::vector<Case> cases{
      {"found by the memory side: no read", owned_by({"found"}), {}, true, {}},
      {"gone", owned_by({"m1"}), {{"m1", "gone"}}, false, {"m1"}},
      {"standing", owned_by({"m1"}), {{"m1", "stands"}}, true, {"m1"}},
      {"unreadable counts as standing", owned_by({"m1"}), {{"m1", "unreadable"}}, true, {"m1"}},
      {"a read that raises counts as standing", owned_by({"m1"}), {{"m1", "fails"}}, true, {"m1"}},
      {"one owner gone, the next standing", owned_by({"m1", "m2"}), {{"m1", "gone"}, {"m2", "stands"}}, true,
       {"m1", "m2"}},
      {"every owner gone", owned_by({"m1", "m2"}), {}, false, {"m1", "m2"}},
      {"an owner found by the memory side spares the reads", owned_by({"m1", "found"}), {}, true, {}},
      {"an earlier version's record, its owner in kg_source_id alone",
       {{"kg_source_id", "kg-memory-row:m1"}, {"graph_namespace", "memory"}}, {}, false, {"m1"}},
      {"an owner that is no memory row keeps the fact unread",
       {{"kg_owner_source_ids", {"kg-memory-row:m1", "batch-7"}}, {"graph_namespace", "memory"}}, {}, true, {}},
      {"a blank memory id is no memory row", {{"kg_owner_source_ids", {"kg-memory-row:"}}}, {}, true, {}},
      {"no owner at all", Json::object(), {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader(c.states);
    // Every case gets this same found row, so only owners with the id "found" can be settled by
    // it.
    const std::vector<vesk_core::Chunk> found{{.id = "found", .content = "row"}};
    const StandingFacts kept = run_task(keep_facts_of_standing_memories({fact("f1", c.metadata)}, found, reader));
    EXPECT_EQ(kept.facts.size(), c.kept ? 1u : 0u);
    // A gone owner is not reported while its fact is kept: with m1 gone and m2 standing, this list
    // stays empty.
    EXPECT_EQ(kept.gone.empty(), c.kept);
    EXPECT_EQ(reader.reads, c.reads);
  }
}

TEST(StandingFacts, EachMemoryIsReadOnceAndEachGoneOneNamedOnceWithItsScope) {
  FakeReader reader({{"m1", "gone"}, {"m2", "stands"}});
  Json app_scoped = owned_by({"m1"});
  // Only f1 and f2 carry the app scope; f4 also names m1 but has none.
  app_scoped["app_id"] = "shop";
  std::vector<KnowledgeFact> facts{fact("f1", app_scoped), fact("f2", app_scoped), fact("f3", owned_by({"m2"})),
                                   fact("f4", owned_by({"m2", "m1"}))};
  // Nothing is passed as found, so each owner's state has to come from the reader.
  const StandingFacts kept = run_task(keep_facts_of_standing_memories(std::move(facts), {}, reader));
  std::vector<std::string> kept_ids;
  for (const KnowledgeFact& f : kept.facts) kept_ids.push_back(f.fact_id);
  // f4 stays because m2 stands, even though its other owner m1 is gone.
  EXPECT_EQ(kept_ids, (std::vector<std::string>{"f3", "f4"}));
  // A multiset ignores the order of reads but still counts repeats, so reading m1 once per fact
  // would fail here.
  EXPECT_EQ(std::multiset<std::string>(reader.reads.begin(), reader.reads.end()),
            (std::multiset<std::string>{"m1", "m2"}));
  // Three facts name m1, yet one entry is expected; the assertion also guards the indexing below.
  ASSERT_EQ(kept.gone.size(), 1u);
  EXPECT_EQ(kept.gone[0].memory_id, "m1");
  EXPECT_EQ(kept.gone[0].source_id, "kg-memory-row:m1");
  // The comparison is exact: the scope keys of the dropped facts are carried over, the owner list
  // is not.
  EXPECT_EQ(kept.gone[0].metadata, (Json{{"graph_namespace", "memory"}, {"app_id", "shop"}}));
}

}  // namespace
}  // namespace vesk_memory::knowledge
