// The identifier rule (clients/identifiers.hpp), through MemoryManager on every road
// (support/owner_roads.hpp):
//   - an id with surrounding white space (space, \n, \t, U+00A0, U+3000, a padded agent id, one
//     of 256 bytes once stripped) is the same owner as its stripped form on every operation: it
//     sees, changes and deletes that owner's memories, and what it adds that owner sees;
//   - an id that is not well-formed UTF-8 or longer than 256 bytes after stripping, user, agent
//     or memory id, is refused with MemoryInputError naming the field on every operation, before
//     anything is sent or stored;
//   - a blank id names nobody: an add with one stores nothing and says so, a read, update or
//     delete with one is refused (leaving the id out is how a caller means every user);
//   - a delete_ given an empty memory_ids list deletes nothing and says so once; only an absent
//     memory_ids means the owner's memories;
//   - no operation of one owner reads, changes or deletes the neighbours' rows ("bob" with the
//     same agent, "alice" with another agent);
//   - rows an earlier version stored under a padded id are left as they were: no operation of
//     the stripped owner or of the padded id reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "support/engine_roads.hpp"
#include "support/input_refusal.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_identifiers_test {
namespace {

using host::Json;
using test_support::LogCapture;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;
using Texts = std::vector<std::string>;

constexpr const char* AGENT = "concierge";
constexpr const char* OTHER_AGENT = "sommelier";
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

using RoadCase = test_support::OwnerRoadCase;
constexpr const auto& ROADS = test_support::OWNER_ROADS;

// ---- Helpers ------------------------------------------------------------------------------------

struct Owner {
  std::string user;
  std::string agent;
};

// The neighbours every case leaves as they were: another user with the same agent, and the
// plain "alice" with another agent.
const Owner BOB{"bob", AGENT};
const Owner ALICE_ELSEWHERE{"alice", OTHER_AGENT};
const Texts BOB_TEXTS{"bob drinks coffee not tea"};
const Texts ALICE_ELSEWHERE_TEXTS{"alice talks tea with the sommelier"};

host::Task<std::vector<Chunk>> add_text(MemoryManager& manager, std::string user, std::string agent, std::string text) {
  co_return co_await manager.add({.user_id = std::move(user),
                                  .agent_id = std::move(agent),
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .infer = false});
}

host::Task<Texts> listed(MemoryManager& manager, std::optional<std::string> user, std::optional<std::string> agent) {
  co_return sorted_contents(
      co_await manager.list_memories({.user_id = std::move(user), .agent_id = std::move(agent), .scopes = BOTH}));
}

host::Task<Texts> searched(MemoryManager& manager, std::optional<std::string> user, std::optional<std::string> agent) {
  co_return sorted_contents(co_await manager.search({.query = "tea",
                                                     .user_id = std::move(user),
                                                     .agent_id = std::move(agent),
                                                     .scopes = BOTH,
                                                     .threshold = 0.0,
                                                     .top_k = 20}));
}

host::Task<void> seed_neighbours(MemoryManager& manager) {
  EXPECT_FALSE((co_await add_text(manager, BOB.user, BOB.agent, BOB_TEXTS[0])).empty());
  EXPECT_FALSE((co_await add_text(manager, ALICE_ELSEWHERE.user, ALICE_ELSEWHERE.agent, ALICE_ELSEWHERE_TEXTS[0])).empty());
}

host::Task<void> expect_neighbours_untouched(MemoryManager& manager) {
  EXPECT_EQ(co_await listed(manager, BOB.user, BOB.agent), BOB_TEXTS);
  EXPECT_EQ(co_await listed(manager, ALICE_ELSEWHERE.user, ALICE_ELSEWHERE.agent), ALICE_ELSEWHERE_TEXTS);
}

using test_support::input_refusal_of;

// The id of the row holding `text` among `rows`, or nothing.
std::optional<std::string> id_of(const std::vector<Chunk>& rows, const std::string& text) {
  for (const Chunk& row : rows)
    if (row.content == text) return row.id;
  return std::nullopt;
}

// Counts the requests an HTTP road's service receives (the engine roads have none to count).
class RequestCounter {
 public:
  RequestCounter(OwnerRoad& road, OwnerRoadKind kind) : _road(road), _counts(kind != OwnerRoadKind::engine_memory_store &&
                                                                             kind != OwnerRoadKind::engine_elasticsearch) {
    if (!_counts) return;
    std::shared_ptr<std::atomic<int>> seen = _seen;
    _road.answer_first([seen](const test_support::HttpRequest&) -> std::optional<test_support::HttpReply> {
      ++*seen;
      return std::nullopt;
    });
  }
  ~RequestCounter() {
    if (_counts) _road.answer_first({});
  }
  int seen() const { return *_seen; }

 private:
  OwnerRoad& _road;
  bool _counts;
  std::shared_ptr<std::atomic<int>> _seen = std::make_shared<std::atomic<int>>(0);
};

// ---- One id, every operation ------------------------------------------------------------------------

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// 256 bytes of UTF-8 in two-byte characters: at the limit exactly.
const std::string AT_LIMIT = repeated("\xc3\xa9", 128);

struct IdCase {
  const char* name;
  Owner given;
  // The owner it is (its stripped ids), or nothing when it is refused with `refusal`.
  std::optional<Owner> same_as;
  std::string refusal;
};

const IdCase ID_CASES[] = {
    {"Spaces", {"  alice ", AGENT}, Owner{"alice", AGENT}, ""},
    {"Newline", {"alice\n", AGENT}, Owner{"alice", AGENT}, ""},
    {"Tab", {"\talice", AGENT}, Owner{"alice", AGENT}, ""},
    {"NoBreakSpace", {"\xc2\xa0" "alice\xc2\xa0", AGENT}, Owner{"alice", AGENT}, ""},
    {"IdeographicSpace", {"\xe3\x80\x80" "alice", AGENT}, Owner{"alice", AGENT}, ""},
    {"PaddedAgent", {"alice", " concierge\r\n"}, Owner{"alice", AGENT}, ""},
    {"UserAtTheLimit", {" " + AT_LIMIT + "\t", AGENT}, Owner{AT_LIMIT, AGENT}, ""},
    {"AgentAtTheLimit", {"alice", repeated("a", 256)}, Owner{"alice", repeated("a", 256)}, ""},
    {"StrayContinuationByte", {"alice\x80", AGENT}, std::nullopt, "user_id is not valid UTF-8"},
    {"LoneSurrogate", {"alice\xed\xa0\x80", AGENT}, std::nullopt, "user_id is not valid UTF-8"},
    {"TruncatedSequence", {"alice\xe3\x80", AGENT}, std::nullopt, "user_id is not valid UTF-8"},
    {"AgentNotUtf8", {"alice", "concierge\xff"}, std::nullopt, "agent_id is not valid UTF-8"},
    {"UserOneByteOver", {repeated("a", 257), AGENT}, std::nullopt, "user_id is longer than 256 bytes"},
    {"UserOverOncePadded", {" " + AT_LIMIT + "x ", AGENT}, std::nullopt, "user_id is longer than 256 bytes"},
    {"UserTenThousandCharacters", {repeated("a", 10'000), AGENT}, std::nullopt, "user_id is longer than 256 bytes"},
    {"AgentOneByteOver", {"alice", repeated("b", 257)}, std::nullopt, "agent_id is longer than 256 bytes"},
};

struct Case {
  RoadCase road;
  IdCase id;
};

// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.road.name << " " << c.id.name; }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const RoadCase& road : ROADS)
    for (const IdCase& id : ID_CASES) all.push_back({road, id});
  return all;
}

class IdentifierRule : public ::testing::TestWithParam<Case> {
 protected:
  test_support::LoopbackManagerEnv env;
};

// The given ids are the owner's own on every operation, and what they write the owner sees.
host::Task<void> same_owner_on_every_operation(MemoryManager& manager, const Owner& given, const Owner& owner) {
  const std::string earlier = "the owner already drinks tea";
  const std::string said = "the padded owner says tea please";
  const std::string changed = "the padded owner says green tea please";
  const std::string again = "the padded owner comes back for tea";
  EXPECT_FALSE((co_await add_text(manager, owner.user, owner.agent, earlier)).empty());

  // add: stored under the stripped owner.
  const std::vector<Chunk> added = co_await add_text(manager, given.user, given.agent, said);
  EXPECT_EQ(sorted_contents(added), Texts{said});
  const Texts both{earlier, said};  // sorted
  EXPECT_EQ(co_await listed(manager, owner.user, owner.agent), both);
  // list and search: the owner's rows, whichever form names it.
  EXPECT_EQ(co_await listed(manager, given.user, given.agent), both);
  EXPECT_EQ(co_await searched(manager, given.user, given.agent), both);
  EXPECT_EQ(co_await searched(manager, owner.user, owner.agent), both);

  const std::vector<Chunk> rows =
      co_await manager.list_memories({.user_id = owner.user, .agent_id = owner.agent, .scopes = BOTH});
  const std::optional<std::string> said_id = id_of(rows, said);
  const std::optional<std::string> earlier_id = id_of(rows, earlier);
  EXPECT_TRUE(said_id && earlier_id);
  if (!said_id || !earlier_id) co_return;

  // update: the given ids reach the row the stripped owner added, and the reverse.
  const std::optional<Chunk> updated =
      co_await manager.update({.memory_id = *said_id, .new_content = changed, .user_id = given.user, .agent_id = given.agent});
  EXPECT_TRUE(updated.has_value());
  EXPECT_EQ(co_await listed(manager, owner.user, owner.agent), (Texts{earlier, changed}));

  // delete by id.
  EXPECT_EQ(sorted_contents(co_await manager.delete_(
                {.memory_ids = std::vector<std::string>{*earlier_id}, .user_id = given.user, .agent_id = given.agent})),
            Texts{earlier});
  EXPECT_EQ(co_await listed(manager, owner.user, owner.agent), Texts{changed});

  // delete by user query.
  EXPECT_EQ(sorted_contents(co_await manager.delete_by_user_query(
                {.query = "green tea", .user_id = given.user, .agent_id = given.agent, .threshold = 0.0, .top_k = 20})),
            Texts{changed});
  EXPECT_TRUE((co_await listed(manager, owner.user, owner.agent)).empty());

  // delete by scope.
  EXPECT_FALSE((co_await add_text(manager, given.user, given.agent, again)).empty());
  EXPECT_EQ(sorted_contents(co_await manager.delete_({.user_id = given.user, .agent_id = given.agent})), Texts{again});
  EXPECT_TRUE((co_await listed(manager, owner.user, owner.agent)).empty());
}

// Every operation naming the given ids is refused with `refusal`; nothing is sent, stored,
// changed or deleted.
host::Task<void> refused_on_every_operation(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind,
                                            const Owner& given, const std::string& refusal) {
  const std::string kept = "alice already drinks tea";
  const std::vector<Chunk> seeded = co_await add_text(manager, "alice", AGENT, kept);
  EXPECT_EQ(sorted_contents(seeded), Texts{kept});
  if (seeded.empty()) co_return;
  const std::string kept_id = seeded[0].id;

  const std::function<host::Task<void>()> operations[] = {
      [&]() -> host::Task<void> { co_await add_text(manager, given.user, given.agent, "alice sneaks in tea"); },
      [&]() -> host::Task<void> { co_await searched(manager, given.user, given.agent); },
      [&]() -> host::Task<void> { co_await listed(manager, given.user, given.agent); },
      [&]() -> host::Task<void> {
        co_await manager.update(
            {.memory_id = kept_id, .new_content = "changed tea", .user_id = given.user, .agent_id = given.agent});
      },
      [&]() -> host::Task<void> {
        co_await manager.delete_(
            {.memory_ids = std::vector<std::string>{kept_id}, .user_id = given.user, .agent_id = given.agent});
      },
      [&]() -> host::Task<void> { co_await manager.delete_({.user_id = given.user, .agent_id = given.agent}); },
      [&]() -> host::Task<void> {
        co_await manager.delete_by_user_query(
            {.query = "tea", .user_id = given.user, .agent_id = given.agent, .threshold = 0.0});
      },
      // One id alone is refused as well.
      [&]() -> host::Task<void> {
        co_await manager.list_memories({.user_id = refusal.starts_with("user_id") ? std::optional(given.user) : std::nullopt,
                                        .agent_id = refusal.starts_with("agent_id") ? std::optional(given.agent)
                                                                                    : std::nullopt});
      },
  };
  RequestCounter requests(road, kind);
  int position = 0;
  for (const auto& operation : operations) {
    SCOPED_TRACE("operation " + std::to_string(position++));
    EXPECT_EQ(co_await input_refusal_of(operation), refusal);
  }
  EXPECT_EQ(requests.seen(), 0) << "a refused operation reached the memory service";

  EXPECT_EQ(co_await listed(manager, "alice", AGENT), Texts{kept});
}

host::Task<void> identifier_scenario(MemoryManager& manager, OwnerRoad& road, const Case& c) {
  co_await seed_neighbours(manager);
  if (c.id.same_as) {
    co_await same_owner_on_every_operation(manager, c.id.given, *c.id.same_as);
  } else {
    co_await refused_on_every_operation(manager, road, c.road.kind, c.id.given, c.id.refusal);
  }
  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(IdentifierRule, AnIdIsItsStrippedOwnerOrRefusedOnEveryOperation) {
  OwnerRoad road(GetParam().road.kind);
  MemoryManager manager(road.options());
  run_task(identifier_scenario(manager, road, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RoadsIds, IdentifierRule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.id.name;
                         });

// ---- Memory ids --------------------------------------------------------------------------------------

std::string road_name(const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; }

class MemoryIdRule : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> memory_ids_held_to_the_rule(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  co_await seed_neighbours(manager);
  const std::string kept = "alice already drinks tea";
  const std::vector<Chunk> seeded = co_await add_text(manager, "alice", AGENT, kept);
  EXPECT_EQ(sorted_contents(seeded), Texts{kept});
  if (seeded.empty()) co_return;
  const std::string kept_id = seeded[0].id;

  struct Refusal {
    std::function<host::Task<void>()> call;
    std::string message;
  };
  const Refusal refusals[] = {
      {[&]() -> host::Task<void> {
         co_await manager.update({.memory_id = repeated("m", 257), .new_content = "tea", .user_id = "alice", .agent_id = AGENT});
       },
       "memory_id is longer than 256 bytes"},
      {[&]() -> host::Task<void> {
         co_await manager.update({.memory_id = kept_id + "\x80", .new_content = "tea", .user_id = "alice", .agent_id = AGENT});
       },
       "memory_id is not valid UTF-8"},
      // The whole delete is refused, the usable id with it.
      {[&]() -> host::Task<void> {
         co_await manager.delete_({.memory_ids = std::vector<std::string>{kept_id, "m\xed\xa0\x80"},
                                   .user_id = "alice",
                                   .agent_id = AGENT});
       },
       "memory_ids[1] is not valid UTF-8"},
      {[&]() -> host::Task<void> {
         co_await manager.delete_({.memory_ids = std::vector<std::string>{repeated("m", 300), kept_id},
                                   .user_id = "alice",
                                   .agent_id = AGENT});
       },
       "memory_ids[0] is longer than 256 bytes"},
      // Copied with a space or its line end: no memory's id, named as such, never "not found".
      {[&]() -> host::Task<void> {
         co_await manager.update({.memory_id = " " + kept_id, .new_content = "tea", .user_id = "alice", .agent_id = AGENT});
       },
       "memory_id has white space at its ends (a line end or a space copied with it?); give the id exactly as the "
       "library answered it"},
      {[&]() -> host::Task<void> {
         co_await manager.delete_({.memory_ids = std::vector<std::string>{kept_id + "\n"}, .user_id = "alice", .agent_id = AGENT});
       },
       "memory_ids[0] has white space at its ends (a line end or a space copied with it?); give the id exactly as the "
       "library answered it"},
      {[&]() -> host::Task<void> {
         co_await manager.history({.memory_id = kept_id + "\n", .user_id = "alice", .agent_id = AGENT});
       },
       "memory_id has white space at its ends (a line end or a space copied with it?); give the id exactly as the "
       "library answered it"},
  };
  {
    RequestCounter requests(road, kind);
    for (const Refusal& r : refusals) EXPECT_EQ(co_await input_refusal_of(r.call), r.message);
    EXPECT_EQ(requests.seen(), 0) << "a refused operation reached the memory service";
  }
  EXPECT_EQ(co_await listed(manager, "alice", AGENT), Texts{kept});


  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(MemoryIdRule, AMemoryIdNotUtf8OrTooLongIsRefusedAndNothingChanges) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(memory_ids_held_to_the_rule(manager, road, GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(Roads, MemoryIdRule, ::testing::ValuesIn(ROADS), road_name);

// ---- Blank ids ------------------------------------------------------------------------------------------

class BlankIds : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> blank_ids_name_nobody(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  co_await seed_neighbours(manager);
  const std::string kept = "alice already drinks tea";
  const std::vector<Chunk> added = co_await add_text(manager, "alice", AGENT, kept);
  EXPECT_EQ(added.size(), 1u);
  if (added.empty()) co_return;
  const std::string kept_id = added[0].id;

  struct Blank {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> agent;
    std::string field;  // the blank one the refusal names (the user's, when both are)
  };
  const Blank blanks[] = {
      {"empty user", "", AGENT, "user_id"},
      {"blank user", "   ", AGENT, "user_id"},
      {"ideographic-space user", "\xe3\x80\x80", AGENT, "user_id"},
      {"empty agent", "alice", "", "agent_id"},
      {"blank agent", "alice", " \t\n", "agent_id"},
      {"blank agent alone", std::nullopt, " ", "agent_id"},
      {"both blank", "\xc2\xa0", " ", "user_id"},
  };
  // Every read, update and delete, given the case's ids.
  struct Operation {
    const char* name;
    std::function<host::Task<void>(const Blank&)> call;
  };
  const Operation operations[] = {
      {"list", [&](const Blank& b) -> host::Task<void> { co_await listed(manager, b.user, b.agent); }},
      {"search", [&](const Blank& b) -> host::Task<void> { co_await searched(manager, b.user, b.agent); }},
      {"delete by scope",
       [&](const Blank& b) -> host::Task<void> {
         co_await manager.delete_({.user_id = b.user, .agent_id = b.agent, .scopes = BOTH});
       }},
      {"delete by ids",
       [&](const Blank& b) -> host::Task<void> {
         co_await manager.delete_(
             {.memory_ids = std::vector<std::string>{kept_id}, .user_id = b.user, .agent_id = b.agent});
       }},
      {"delete by query",
       [&](const Blank& b) -> host::Task<void> {
         co_await manager.delete_by_user_query({.query = "tea", .user_id = b.user, .agent_id = b.agent, .threshold = 0.0});
       }},
      {"update",
       [&](const Blank& b) -> host::Task<void> {
         co_await manager.update(
             {.memory_id = kept_id, .new_content = "changed by a blank id", .user_id = b.user, .agent_id = b.agent});
       }},
  };
  {
    RequestCounter requests(road, kind);
    for (const Blank& b : blanks) {
      for (const Operation& operation : operations) {
        const std::string everyone = b.field == "user_id" ? "every user" : "every agent";
        EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> { co_await operation.call(b); }),
                  b.field + " is blank; leave " + b.field + " out to mean " + everyone)
            << b.name << ", " << operation.name;
      }
    }
    EXPECT_EQ(requests.seen(), 0) << "a refused operation reached the memory service";
  }
  // An add with a blank id stores nothing and says so; an add names no one by leaving an id out.
  for (const Blank& b : blanks) {
    if (!b.user || !b.agent) continue;
    LogCapture logs("vesk_memory.memory_manager");
    EXPECT_TRUE((co_await add_text(manager, *b.user, *b.agent, "an orphan drinks tea")).empty()) << b.name;
    EXPECT_EQ(logs.texts(LogLevel::warning),
              Texts{"Memory add with an empty " + b.field + " stores nothing; give both user_id and agent_id"})
        << b.name;
  }

  // Nothing was stored, changed or lost.
  EXPECT_EQ(co_await listed(manager, "alice", AGENT), Texts{kept});
  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(BlankIds, NameNobodyReadsUpdatesAndDeletesAreRefusedAndAnAddStoresNothing) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(blank_ids_name_nobody(manager, road, GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(Roads, BlankIds, ::testing::ValuesIn(ROADS), road_name);

// ---- An empty list of memory ids -------------------------------------------------------------------------

class EmptyMemoryIdList : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> empty_id_list_deletes_nothing(MemoryManager& manager) {
  co_await seed_neighbours(manager);
  EXPECT_FALSE((co_await add_text(manager, "alice", AGENT, "alice asks for tea")).empty());
  EXPECT_FALSE((co_await add_text(manager, "alice", AGENT, "tea is served to alice")).empty());
  const Texts alices = co_await listed(manager, "alice", AGENT);
  EXPECT_EQ(alices, (Texts{"alice asks for tea", "tea is served to alice"}));

  struct EmptyCase {
    const char* name;
    clients::DeleteArgs args;
  };
  const EmptyCase empties[] = {
      {"owner", {.memory_ids = std::vector<std::string>{}, .user_id = "alice", .agent_id = AGENT}},
      {"owner and both scopes", {.memory_ids = std::vector<std::string>{}, .user_id = "alice", .agent_id = AGENT, .scopes = BOTH}},
      {"padded owner", {.memory_ids = std::vector<std::string>{}, .user_id = " alice", .agent_id = AGENT}},
      {"user alone", {.memory_ids = std::vector<std::string>{}, .user_id = "alice"}},
      {"agent alone", {.memory_ids = std::vector<std::string>{}, .agent_id = AGENT}},
      {"no owner", {.memory_ids = std::vector<std::string>{}}},
  };
  const std::string manager_line = clients::EMPTY_MEMORY_IDS_WARNING;
  for (const EmptyCase& c : empties) {
    SCOPED_TRACE(c.name);
    {
      LogCapture logs;
      EXPECT_TRUE((co_await manager.delete_(c.args)).empty());
      EXPECT_EQ(logs.texts(LogLevel::warning), Texts{manager_line});
    }
    EXPECT_EQ(co_await listed(manager, "alice", AGENT), alices);
    co_await expect_neighbours_untouched(manager);
  }

  // A host calling the client itself gets the same: nothing deleted, one warning.
  {
    LogCapture logs;
    clients::DeleteArgs args{.memory_ids = std::vector<std::string>{}, .user_id = "alice", .agent_id = AGENT};
    EXPECT_TRUE((co_await manager.memory_client()->delete_(std::move(args))).empty());
    EXPECT_EQ(logs.texts(LogLevel::warning), Texts{manager_line});
  }
  EXPECT_EQ(co_await listed(manager, "alice", AGENT), alices);
  co_await expect_neighbours_untouched(manager);

  // An absent list still means the owner's memories.
  EXPECT_EQ(sorted_contents(co_await manager.delete_({.user_id = "alice", .agent_id = AGENT})), alices);
  EXPECT_TRUE((co_await listed(manager, "alice", AGENT)).empty());
  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(EmptyMemoryIdList, DeletesNothingAndSaysSoOnce) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(empty_id_list_deletes_nothing(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, EmptyMemoryIdList, ::testing::ValuesIn(ROADS), road_name);

// ---- The client called directly ---------------------------------------------------------------------------

class ClientCalledDirectly : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> client_applies_the_rule(MemoryManager& manager) {
  co_await seed_neighbours(manager);
  clients::BaseMemoryClient& client = *manager.memory_client();
  // A padded id is stored stripped, where the manager's reads find it.
  clients::AddArgs add{.user_id = "\talice\xe3\x80\x80",
                       .agent_id = AGENT,
                       .messages = std::vector<Message>{Message::user("alice wants tea")},
                       .infer = false};
  EXPECT_FALSE((co_await client.add(std::move(add))).empty());
  EXPECT_EQ(co_await listed(manager, "alice", AGENT), Texts{"alice wants tea"});
  clients::ListMemoriesArgs list{.user_id = "alice\n", .agent_id = AGENT, .scopes = BOTH};
  EXPECT_EQ(sorted_contents(co_await client.list_memories(std::move(list))), Texts{"alice wants tea"});

  // A refused id reaches the caller on every operation, never as an empty answer.
  const std::function<host::Task<void>()> refused[] = {
      [&]() -> host::Task<void> {
        clients::SearchArgs args{.query = "tea", .user_id = "alice\x80", .agent_id = AGENT, .threshold = 0.0};
        co_await client.search(std::move(args));
      },
      [&]() -> host::Task<void> {
        clients::ListMemoriesArgs args{.user_id = "alice\x80", .agent_id = AGENT};
        co_await client.list_memories(std::move(args));
      },
      [&]() -> host::Task<void> {
        clients::DeleteArgs args{.user_id = "alice\x80", .agent_id = AGENT};
        co_await client.delete_(std::move(args));
      },
      [&]() -> host::Task<void> {
        clients::DeleteByUserQueryArgs args{.query = "tea", .user_id = "alice\x80", .agent_id = AGENT, .threshold = 0.0};
        co_await client.delete_by_user_query(std::move(args));
      },
      [&]() -> host::Task<void> {
        clients::UpdateArgs args{.memory_id = "m1", .new_content = "tea", .user_id = "alice\x80", .agent_id = AGENT};
        co_await client.update(std::move(args));
      },
      [&]() -> host::Task<void> {
        clients::AddArgs args{.user_id = "alice\x80",
                              .agent_id = AGENT,
                              .messages = std::vector<Message>{Message::user("tea")},
                              .infer = false};
        co_await client.add(std::move(args));
      },
  };
  for (const auto& call : refused) EXPECT_EQ(co_await input_refusal_of(call), "user_id is not valid UTF-8");
  EXPECT_EQ(co_await listed(manager, "alice", AGENT), Texts{"alice wants tea"});
  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(ClientCalledDirectly, AppliesTheSameRule) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(client_applies_the_rule(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, ClientCalledDirectly, ::testing::ValuesIn(ROADS), road_name);

// ---- Rows an earlier version stored under a padded id ---------------------------------------------------

class EarlierPaddedRows : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

constexpr const char* PADDED = " alice";
constexpr const char* PADDED_TEXT = "alice once asked for tea with a padded id";

// Stores one user-lane row of PADDED with AGENT as the earlier version did (the id as given),
// around the library: through the engine itself, or straight into the service's store.
host::Task<void> store_padded_row(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  if (kind == OwnerRoadKind::engine_memory_store || kind == OwnerRoadKind::engine_elasticsearch) {
    (void)co_await manager.list_memories({.user_id = "alice", .agent_id = AGENT});  // starts the engine
    auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
    EXPECT_NE(client, nullptr);
    if (client == nullptr || !client->engine()) co_return;
    host::Value::Map metadata{{"source", PADDED}, {"target", AGENT}, {"role", "user"}};
    host::Value::Map params{
        {"messages", host::Value::List{host::Value::from_json(Json{{"role", "user"}, {"content", PADDED_TEXT}})}},
        {"infer", false},
        {"user_id", PADDED},
        {"agent_id", AGENT},
        {"metadata", std::move(metadata)}};
    (void)co_await client->engine()->add(host::Value(std::move(params)));
    co_return;
  }
  Json stored{{"memory", PADDED_TEXT},
              {"metadata", {{"source", PADDED}, {"target", AGENT}, {"role", "user"}}},
              {"user_id", PADDED},
              {"agent_id", AGENT},
              {"created_at", "2025-01-01T00:00:00Z"}};
  if (kind == OwnerRoadKind::http_self_hosted) {
    road.servers.memory.seed(std::move(stored));
  } else {
    stored["id"] = "padded-0";
    road.platform.add_rows({std::move(stored)});
  }
}

// Whether the padded row is still in the store, read around the library.
host::Task<bool> padded_row_stored(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  if (kind == OwnerRoadKind::engine_memory_store || kind == OwnerRoadKind::engine_elasticsearch) {
    auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
    if (client == nullptr || !client->engine()) co_return false;
    const Json all = co_await client->engine()->get_all(
        host::Value(host::Value::Map{{"filters", host::Value::from_json(Json{{"user_id", PADDED}})}}));
    co_return all.dump().find(PADDED_TEXT) != std::string::npos;
  }
  const std::vector<Json> rows =
      kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories() : road.platform.rows();
  co_return std::any_of(rows.begin(), rows.end(), [](const Json& row) { return row.value("memory", "") == PADDED_TEXT; });
}

host::Task<void> earlier_padded_rows_stay_as_they_were(MemoryManager& manager, OwnerRoad& road, OwnerRoadKind kind) {
  co_await seed_neighbours(manager);
  EXPECT_FALSE((co_await add_text(manager, "alice", AGENT, "alice drinks tea today")).empty());
  co_await store_padded_row(manager, road, kind);
  EXPECT_TRUE(co_await padded_row_stored(manager, road, kind));

  // Neither the stripped owner nor the padded id reaches it (every read strips, as before).
  for (const std::string& user : {std::string("alice"), std::string(PADDED)}) {
    SCOPED_TRACE("'" + user + "'");
    EXPECT_EQ(co_await listed(manager, user, AGENT), Texts{"alice drinks tea today"});
    EXPECT_EQ(co_await searched(manager, user, AGENT), Texts{"alice drinks tea today"});
  }
  EXPECT_EQ(sorted_contents(co_await manager.delete_({.user_id = PADDED, .agent_id = AGENT})),
            Texts{"alice drinks tea today"});
  EXPECT_TRUE((co_await manager.delete_by_user_query(
                   {.query = "padded tea", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0}))
                  .empty());
  // It is still stored, for an operator to move (see docs/upgrading.md).
  EXPECT_TRUE(co_await padded_row_stored(manager, road, kind));
  co_await expect_neighbours_untouched(manager);
  co_await manager.aclose();
}

TEST_P(EarlierPaddedRows, StayStoredAndReachNoOwner) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(earlier_padded_rows_stay_as_they_were(manager, road, GetParam().kind));
}

INSTANTIATE_TEST_SUITE_P(Roads, EarlierPaddedRows, ::testing::ValuesIn(ROADS), road_name);

}  // namespace
}  // namespace memory_manager_identifiers_test
}  // namespace vesk_memory
