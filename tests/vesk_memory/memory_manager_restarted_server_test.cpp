// A server restarted every 2 s (its open connections closed, new ones refused for a while)
// under 4 writers adding, rewriting and deleting at once: on every road that speaks HTTP, each
// call's answer agrees with what a fresh manager lists at the end, and every call ends within
// its deadline. A write answered with nothing changed nothing; one that raised
// MemoryWriteUnconfirmedError (or never ended) may have been applied; nothing is stored twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/env.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory {
namespace memory_manager_restarted_server_test {
namespace {

using test_support::run_task;
using test_support::WriteOutcome;
using vesk_core::Chunk;

constexpr const char* AGENT = "concierge";
constexpr int WRITERS = 4;
constexpr auto RESTART_EVERY = std::chrono::seconds(2);
constexpr auto DOWN_FOR = std::chrono::milliseconds(500);
// The writers go on until the server has been restarted this many times.
constexpr int RESTARTS = 2;
using test_support::ENDS_WITHIN;

// What one memory a writer added may be at the end.
enum class State { absent, original, changed };

struct Note {
  std::string text;
  std::optional<std::string> id;  // as its add answered it
  std::set<State> may_be;

  std::string changed_text() const { return text + " changed"; }
};

std::set<std::string> ids_of(const std::vector<Chunk>& rows) {
  std::set<std::string> ids;
  for (const Chunk& row : rows) ids.insert(row.id);
  return ids;
}

// `write` within ENDS_WITHIN; past it, a failure and an outcome that may have done anything.
host::Task<WriteOutcome> bounded(host::Task<std::set<std::string>> write) {
  try {
    co_return co_await host::wait_for(test_support::outcome_of(std::move(write)), ENDS_WITHIN);
  } catch (const host::TimeoutError&) {
    ADD_FAILURE() << "a call did not end within " << ENDS_WITHIN.count() << " s";
  }
  co_return WriteOutcome{.kind = WriteOutcome::Kind::unended};
}

bool may_have_applied(const WriteOutcome& outcome) {
  return outcome.kind == WriteOutcome::Kind::unconfirmed || outcome.kind == WriteOutcome::Kind::unended;
}

host::Task<std::set<std::string>> add(MemoryManager& manager, std::string user, std::string text) {
  clients::AddArgs args{.user_id = std::move(user),
                        .agent_id = AGENT,
                        .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(std::move(text))},
                        .infer = false};
  co_return ids_of(co_await manager.add(std::move(args)));
}

host::Task<std::set<std::string>> update(MemoryManager& manager, std::string user, std::string id, std::string text) {
  clients::UpdateArgs args{.memory_id = std::move(id), .new_content = std::move(text), .user_id = std::move(user), .agent_id = AGENT};
  const std::optional<Chunk> row = co_await manager.update(std::move(args));
  co_return row ? std::set<std::string>{row->id} : std::set<std::string>{};
}

host::Task<std::set<std::string>> delete_ids(MemoryManager& manager, std::string user, std::vector<std::string> ids) {
  clients::DeleteArgs args{.memory_ids = std::move(ids), .user_id = std::move(user), .agent_id = AGENT};
  co_return ids_of(co_await manager.delete_(std::move(args)));
}

// The writer's last write: every memory of its owner, by scope or by a query that finds them.
host::Task<std::set<std::string>> delete_all(MemoryManager& manager, std::string user, bool by_query) {
  if (by_query) {
    clients::DeleteByUserQueryArgs args{
        .query = "note", .user_id = std::move(user), .agent_id = AGENT, .threshold = std::nullopt, .top_k = 1000};
    co_return ids_of(co_await manager.delete_by_user_query(std::move(args)));
  }
  clients::DeleteArgs args{.user_id = std::move(user), .agent_id = AGENT};
  co_return ids_of(co_await manager.delete_(std::move(args)));
}

// One writer's memories and what its last write answered.
struct Writer {
  std::string user;
  std::vector<Note> notes;
  WriteOutcome last;
};

// Adds a note, rewrites it, deletes every other one, until the proxy has restarted RESTARTS
// times; then deletes every memory of its owner.
host::Task<void> write(MemoryManager& manager, const test_support::FaultProxy& proxy, Writer& writer, bool by_query) {
  for (int i = 0; proxy.restarts() < RESTARTS; ++i) {
    Note& note = writer.notes.emplace_back(Note{.text = writer.user + " note " + std::to_string(i)});
    const WriteOutcome added = co_await bounded(add(manager, writer.user, note.text));
    if (added.kind == WriteOutcome::Kind::answered) EXPECT_LE(added.named.size(), 1u);
    if (added.kind == WriteOutcome::Kind::answered && added.named.size() == 1) note.id = *added.named.begin();
    note.may_be = note.id ? std::set{State::original} : std::set{State::absent};
    if (may_have_applied(added)) note.may_be = {State::absent, State::original};
    if (!note.id) continue;

    const WriteOutcome updated = co_await bounded(update(manager, writer.user, *note.id, note.changed_text()));
    if (updated.named.contains(*note.id)) note.may_be = {State::changed};
    if (may_have_applied(updated)) note.may_be.insert(State::changed);
    if (i % 2 == 1) continue;

    const WriteOutcome deleted = co_await bounded(delete_ids(manager, writer.user, {*note.id}));
    if (deleted.named.contains(*note.id)) note.may_be = {State::absent};
    if (may_have_applied(deleted)) note.may_be.insert(State::absent);
  }
  writer.last = co_await bounded(delete_all(manager, writer.user, by_query));
  for (Note& note : writer.notes) {
    if (note.id && writer.last.named.contains(*note.id)) note.may_be = {State::absent};
    if (may_have_applied(writer.last)) note.may_be.insert(State::absent);
  }
}

// The writer's owner's memories at the end agree with every answer it got.
void expect_agrees(const Writer& writer, const std::map<std::string, std::string>& stored) {
  SCOPED_TRACE(writer.user + "; its last write: " + ::testing::PrintToString(writer.last));
  std::map<std::string, const Note*> by_text;
  for (const Note& note : writer.notes) {
    by_text[note.text] = &note;
    by_text[note.changed_text()] = &note;
  }
  std::set<const Note*> seen;
  for (const auto& [id, text] : stored) {
    const auto found = by_text.find(text);
    if (found == by_text.end()) {
      ADD_FAILURE() << "stored, never written: " << id << " " << text;
      continue;
    }
    const Note& note = *found->second;
    EXPECT_TRUE(seen.insert(&note).second) << "stored twice: " << note.text;
    if (note.id) EXPECT_EQ(id, *note.id) << text;
    EXPECT_FALSE(writer.last.named.contains(id)) << "answered deleted, still stored: " << id << " " << text;
    const State state = text == note.text ? State::original : State::changed;
    EXPECT_TRUE(note.may_be.contains(state)) << "stored as \"" << text << "\", which no answer allows";
  }
  for (const Note& note : writer.notes) {
    if (!seen.contains(&note)) EXPECT_TRUE(note.may_be.contains(State::absent)) << "answered stored, gone: " << note.text;
  }
}

class RestartedServer : public ::testing::TestWithParam<test_support::OwnerRoadCase> {};

TEST_P(RestartedServer, EveryAnswerOfFourWritersAgreesWithTheStoreAndEveryCallEnds) {
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  test_support::ProxiedRoad road(GetParam().kind);
  std::vector<Writer> writers(WRITERS);
  for (int w = 0; w < WRITERS; ++w) writers[w].user = "writer-" + std::to_string(w);
  // The road works through the proxy before the restarts begin: the client is made, the index known.
  ASSERT_EQ(run_task(add(*road.manager, "warm-up", "warm-up note")).size(), 1u);

  road.proxy.restart_every(RESTART_EVERY, DOWN_FOR);
  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<void>> tasks;
    for (int w = 0; w < WRITERS; ++w) tasks.push_back(write(*road.manager, road.proxy, writers[w], w % 2 == 1));
    co_await host::gather(std::move(tasks));
  }());
  road.proxy.stop_restarts();

  for (const Writer& writer : writers) expect_agrees(writer, road.stored(writer.user, AGENT));
}

INSTANTIATE_TEST_SUITE_P(Roads, RestartedServer, ::testing::ValuesIn(test_support::HTTP_OWNER_ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A storm of adds ----------------------------------------------------------------------------

// The storm: 600 adds; the proxy drops every connection right after forwarding every 40th
// request (the server goes on with it and applies it after its client saw the connection end),
// refuses connections for 20 ms, and listens again. The restarts follow the requests, not the
// clock, so they land among the adds however fast the machine runs them.
constexpr int STORM_ADDS = 600;
constexpr int STORM_RESTART_EVERY = 40;
constexpr auto STORM_DOWN_FOR = std::chrono::milliseconds(20);

// What each add of a storm answered, by the text it added.
struct StormAdd {
  std::string text;
  WriteOutcome outcome;
};

// Adds `count` notes of `user`, one after another, each bounded. After an add that failed, the
// writer waits for the server to listen again, as a client backing off would: a refused add
// ends at once, so a writer going straight on would spend its adds on the refusals for as long
// as the machine takes to bring the server back, and a restart's cost would be counted by the
// clock, not by the restarts.
host::Task<void> add_storm(MemoryManager& manager, const test_support::FaultProxy& proxy, std::string user, int count,
                           std::vector<StormAdd>& adds) {
  for (int i = 0; i < count; ++i) {
    StormAdd& one = adds.emplace_back(StormAdd{.text = user + " storm note " + std::to_string(i)});
    one.outcome = co_await bounded(add(manager, user, one.text));
    if (!one.outcome.answered_nothing()) continue;
    // Polled on the loop, so the other writers' calls go on meanwhile.
    while (!proxy.wait_listening(std::chrono::milliseconds(0))) co_await host::sleep(std::chrono::milliseconds(1));
  }
}

class RestartStorm : public ::testing::TestWithParam<test_support::OwnerRoadCase> {};

// 600 adds from 4 writers while the server restarts again and again: an add answered with its row is
// stored once under that id; one answered with nothing (or failed) is not stored; only one that
// raised MemoryWriteUnconfirmedError may be either, and it names no memory but its own.
TEST_P(RestartStorm, NoAddAnsweredAsFailedIsStoredAndNoneTwice) {
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  test_support::ProxiedRoad road(GetParam().kind);
  ASSERT_EQ(run_task(add(*road.manager, "warm-up", "warm-up note")).size(), 1u);

  std::vector<std::vector<StormAdd>> adds(WRITERS);
  road.proxy.restart_every_requests(STORM_RESTART_EVERY, STORM_DOWN_FOR, /*abrupt=*/true);
  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<void>> tasks;
    for (int w = 0; w < WRITERS; ++w)
      tasks.push_back(add_storm(*road.manager, road.proxy, "storm-" + std::to_string(w), STORM_ADDS / WRITERS, adds[w]));
    co_await host::gather(std::move(tasks));
  }());
  road.proxy.stop_restarts();
  EXPECT_GE(road.proxy.restarts(), 5);

  int failed = 0;
  int unconfirmed = 0;
  int answered_with_row = 0;
  for (int w = 0; w < WRITERS; ++w) {
    const std::string user = "storm-" + std::to_string(w);
    SCOPED_TRACE(user);
    std::map<std::string, std::vector<std::string>> ids_by_text;
    std::set<std::string> all_ids;
    for (const auto& [id, text] : road.stored(user, AGENT)) {
      ids_by_text[text].push_back(id);
      all_ids.insert(id);
    }
    // The add mark each stored row carries, as the service holds it (a listing never shows it).
    std::map<std::string, std::string> marks;
    if (GetParam().kind != test_support::OwnerRoadKind::engine_elasticsearch) {
      const std::vector<host::Json> rows = GetParam().kind == test_support::OwnerRoadKind::http_self_hosted
                                               ? road.road.servers.memory.memories()
                                               : road.road.platform.rows();
      for (const host::Json& row : rows)
        if (all_ids.contains(row.value("id", "")) && row.contains("metadata") && row["metadata"].is_object())
          marks[row["id"].get<std::string>()] =
              row["metadata"].value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), "");
    }
    for (const StormAdd& one : adds[w]) {
      const std::vector<std::string> ids = ids_by_text[one.text];
      ids_by_text.erase(one.text);
      SCOPED_TRACE(one.text + ": " + ::testing::PrintToString(one.outcome));
      EXPECT_LE(ids.size(), 1u) << "stored twice";
      switch (one.outcome.kind) {
        case WriteOutcome::Kind::answered:
          if (one.outcome.named.empty()) {
            ++failed;
            EXPECT_TRUE(ids.empty()) << "answered as failed, stored";
          } else {
            ++answered_with_row;
            EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), one.outcome.named) << "answered stored, not so";
          }
          break;
        case WriteOutcome::Kind::raised:
          ++failed;
          EXPECT_TRUE(ids.empty()) << "answered as failed, stored";
          break;
        case WriteOutcome::Kind::unconfirmed:
          ++unconfirmed;
          // The engine chose the add's id: it names that one in doubt, and nothing applied.
          if (GetParam().kind == test_support::OwnerRoadKind::engine_elasticsearch) {
            EXPECT_TRUE(one.outcome.applied.empty());
            EXPECT_EQ(one.outcome.unconfirmed.size(), 1u);
          }
          for (const std::string& id : one.outcome.applied) EXPECT_EQ(ids, std::vector<std::string>{id});
          if (GetParam().kind != test_support::OwnerRoadKind::engine_elasticsearch) {
            // A service chooses the ids: the add names its mark, which the row stored of it
            // carries, whether it landed before the read-back or after.
            EXPECT_EQ(one.outcome.unconfirmed.size(), 1u);
            for (const std::string& mark : one.outcome.unconfirmed) {
              EXPECT_FALSE(all_ids.contains(mark)) << "names a memory, not its mark: " << mark;
              for (const std::string& id : ids) EXPECT_EQ(marks[id], mark) << "the row stored carries another mark: " << id;
            }
          }
          break;
        case WriteOutcome::Kind::unended:
          break;
      }
    }
    for (const auto& [text, ids] : ids_by_text) ADD_FAILURE() << "stored, never written: " << text;
  }
  // Only the adds among the restarts may be in doubt: a library answering every add as failed,
  // or every one unconfirmed, stores nothing it says it did.
  EXPECT_GE(answered_with_row, STORM_ADDS / 2);
  // How the storm went, for a reader of the test's report.
  RecordProperty("adds_answered_with_row", answered_with_row);
  RecordProperty("adds_answered_as_failed", failed);
  RecordProperty("adds_unconfirmed", unconfirmed);
  RecordProperty("restarts", road.proxy.restarts());
}

INSTANTIATE_TEST_SUITE_P(Roads, RestartStorm, ::testing::ValuesIn(test_support::HTTP_OWNER_ROADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_restarted_server_test
}  // namespace vesk_memory
