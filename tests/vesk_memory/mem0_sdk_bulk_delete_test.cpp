// The bulk-delete module: delete targets, the capability probe, the bulk path with its
// per-memory finalisation, and one run through a real engine over the Elasticsearch stand-in.
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/ends_cancelled.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::LogCapture;
using test_support::run_task;
using vesk_core::LogLevel;
using K = mem0::ParameterKind;

// The capture listens on this logger name, so it has to equal the one the module logs under;
// otherwise every expected warning would seem to be missing.
const std::string BULK_LOGGER = "vesk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete";
// 2025-01-31T12:34:56.789012+00:00
const host::UtcTime FIXED_NOW{std::chrono::microseconds{1738326896789012}};

// ---- Targets -----------------------------------------------------------------------------------

struct TargetCase {
  const char* name;
  Json record;
  // Fields a case leaves out keep their defaults, and the whole target is compared, so each case
  // also checks that nothing else was filled in.
  SDKDeleteTarget expected;
};

TEST(SDKDeleteTarget, FromMemoryRecordReadsEachField) {
  // Absent and empty are kept apart for the snapshot keys: a null agent_id leaves the field unset,
  // while an empty actor_id stays a set, empty string. Content has no such distinction, as null
  // and missing both read as "". Numbers turn into their text, so run_id 3 becomes "3".
  const TargetCase cases[] = {
      {"id kept untrimmed",
       {{"memory_id", " m1 "}, {"content", "c"}, {"metadata", {{"k", "v"}}}},
       {.memory_id = " m1 ", .content = "c", .metadata = {{"k", "v"}}}},
      {"number id and content as text",
       {{"memory_id", 7}, {"content", 5}},
       {.memory_id = "7", .content = "5"}},
      {"missing and null content read as empty",
       {{"memory_id", "m"}, {"content", nullptr}},
       {.memory_id = "m", .content = ""}},
      {"text metadata becomes an empty mapping", {{"memory_id", "m"}, {"metadata", "x"}}, {.memory_id = "m"}},
      {"list metadata becomes an empty mapping", {{"memory_id", "m"}, {"metadata", {1, 2}}}, {.memory_id = "m"}},
      {"snapshot keys copied, empty text stays empty",
       {{"memory_id", "m"},
        {"created_at", "2025-01-01T00:00:00+00:00"},
        {"actor_id", ""},
        {"role", "user"},
        {"user_id", "u1"},
        {"agent_id", nullptr},
        {"run_id", 3}},
       {.memory_id = "m",
        .created_at = "2025-01-01T00:00:00+00:00",
        .actor_id = "",
        .role = "user",
        .user_id = "u1",
        .run_id = "3"}},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SDKDeleteTarget::from_memory_record(c.record), c.expected);
  }
}

TEST(SDKDeleteTarget, RejectsRecordsWithoutUsableId) {
  // Whitespace counts as empty only when deciding whether an id is usable: " \t " is refused, yet
  // an accepted id such as " m1 " keeps its spaces.
  const Json records[] = {Json::object(), {{"memory_id", nullptr}}, {{"memory_id", ""}}, {{"memory_id", " \t "}}};
  for (const Json& record : records) {
    SCOPED_TRACE(record.dump());
    try {
      (void)SDKDeleteTarget::from_memory_record(record);
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "SDK delete target requires a non-empty memory_id");
    }
  }
  // A record that is not a mapping raises a different error type from one with an unusable id.
  // Building a target list relies on that: it drops the second kind and lets the first escape.
  EXPECT_THROW((void)SDKDeleteTarget::from_memory_record(Json::array()), host::AttributeError);
}

TEST(SDKDeleteTarget, OwnsItsMetadataAndHandsOutCopies) {
  Json record = {{"memory_id", "m"}, {"content", "c"}, {"metadata", {{"k", "v"}}}, {"user_id", "u1"}};
  const SDKDeleteTarget target = SDKDeleteTarget::from_memory_record(record);
  // Changing the source record after the target is built must not reach the target, which has to
  // hold the metadata as it was when read.
  record["metadata"]["k"] = "changed";

  Json deleted = target.to_deleted_memory_record();
  // The deleted record carries id, content and metadata only; the user_id given above stays behind
  // in the target.
  EXPECT_EQ(deleted, (Json{{"memory_id", "m"}, {"content", "c"}, {"metadata", {{"k", "v"}}}}));
  deleted["metadata"]["k"] = "changed too";
  EXPECT_EQ(target.metadata, (Json{{"k", "v"}}));
}

TEST(SDKDeleteTarget, SessionFiltersKeepNonEmptyScopeIds) {
  // An empty scope id is treated like an unset one: both are left out of the filters, so a target
  // with no usable scope gives an empty mapping rather than null entries.
  struct Case {
    std::optional<std::string> user_id, agent_id, run_id;
    Json expected;
  };
  const Case cases[] = {
      {"u1", std::nullopt, "r1", {{"user_id", "u1"}, {"run_id", "r1"}}},
      {"u1", "a1", "r1", {{"user_id", "u1"}, {"agent_id", "a1"}, {"run_id", "r1"}}},
      {"", std::nullopt, "", Json::object()},
      {std::nullopt, std::nullopt, std::nullopt, Json::object()},
  };
  for (const Case& c : cases) {
    const SDKDeleteTarget target{.memory_id = "m", .user_id = c.user_id, .agent_id = c.agent_id, .run_id = c.run_id};
    EXPECT_EQ(target.session_filters(), c.expected) << c.expected.dump();
    EXPECT_EQ(target.session_filters().dump(), c.expected.dump());  // key order too
  }
}

TEST(BuildUniqueSDKDeleteTargets, KeepsFirstOfEachIdInOrderAndDropsUnusable) {
  // Six records give three targets. The second and fourth have no usable id, and the later "b"
  // loses to the first. The last one stays because ids are compared untrimmed, which makes " a " a
  // different id from "a".
  const std::vector<Json> records = {
      {{"memory_id", "b"}, {"content", "first b"}},
      {{"content", "no id"}},
      {{"memory_id", "a"}, {"content", "first a"}},
      {{"memory_id", "   "}},
      {{"memory_id", "b"}, {"content", "second b"}},
      {{"memory_id", " a "}, {"content", "spaced a"}},
  };
  const std::vector<SDKDeleteTarget> targets = build_unique_sdk_delete_targets(records);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].memory_id, "b");
  EXPECT_EQ(targets[0].content, "first b");
  EXPECT_EQ(targets[1].memory_id, "a");
  EXPECT_EQ(targets[2].memory_id, " a ");
  EXPECT_TRUE(build_unique_sdk_delete_targets({}).empty());
  // Only records with a bad id are skipped quietly; an element that is not a mapping at all fails
  // the whole build.
  EXPECT_THROW((void)build_unique_sdk_delete_targets({Json("not a record")}), host::AttributeError);
}

// ---- Signature test ----------------------------------------------------------------------------

TEST(CallableSupportsParameters, DecisionRule) {
  // A leading self in the declared parameters must not stop the names after it from matching.
  const mem0::Parameter self{"self", K::positional_or_keyword};
  struct Case {
    const char* name;
    bool callable;
    // No value means the parameters could not be read, which is refused even when no names are
    // asked for. An empty signature is readable, so asking nothing of it succeeds.
    std::optional<mem0::Signature> declared;
    // Names the caller would pass by position and names it would pass by keyword. Each list is
    // checked against the parameter kinds that accept that style, so a catch-all positional
    // satisfies any positional name but no keyword. The catch-all's own name does not count as a
    // parameter.
    std::vector<std::string> positional, keywords;
    bool expected;
  };
  const Case cases[] = {
      {"plain parameters", true, mem0::Signature{self, {"a"}, {"b"}}, {"a"}, {"b"}, true},
      {"not callable", false, mem0::Signature{{"a"}}, {"a"}, {}, false},
      {"unreadable parameters", true, std::nullopt, {}, {}, false},
      {"no names asked", true, mem0::Signature{}, {}, {}, true},
      {"keyword-only asked by position", true, mem0::Signature{{"a", K::keyword_only}}, {"a"}, {}, false},
      {"positional-only asked by name", true, mem0::Signature{{"a", K::positional_only}}, {}, {"a"}, false},
      {"positional-only by position", true, mem0::Signature{{"a", K::positional_only}}, {"a"}, {}, true},
      {"keyword-only by name", true, mem0::Signature{{"a", K::keyword_only}}, {}, {"a"}, true},
      {"missing name", true, mem0::Signature{{"a"}}, {"a", "b"}, {}, false},
      {"catch-all positional", true, mem0::Signature{{"args", K::var_positional}}, {"x", "y"}, {}, true},
      {"catch-all positional does not take names", true, mem0::Signature{{"args", K::var_positional}}, {}, {"x"},
       false},
      {"catch-all keyword", true, mem0::Signature{{"a"}, {"kwargs", K::var_keyword}}, {"a"}, {"x", "y"}, true},
      {"catch-all name is no parameter", true, mem0::Signature{{"kwargs", K::var_keyword}}, {"kwargs"}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_callable_supports_parameters(c.callable, c.declared, c.positional, c.keywords), c.expected) << c.name;
  }
}

// ---- Bulk path over recording fakes ----------------------------------------------------------------

struct HistoryCall {
  std::string memory_id;
  // Optional so that a value passed as absent can be told from an empty string; a delete row is
  // expected to have old text and no new text.
  std::optional<std::string> old_memory, new_memory;
  std::string event;
  mem0::HistoryFields fields;
};

// What the fake runtime saw, and how it is told to fail.
struct Recorder {
  // One inner list per call, with the ids in the order received, so tests can check both the
  // number of calls and their order.
  std::vector<std::vector<std::string>> delete_many_calls;
  std::set<std::string> acknowledge_only;  // empty: acknowledge every id
  // Ids added to the answer although nobody asked for them, to imitate a store that reports more
  // than it was given.
  std::set<std::string> extra_acknowledged;
  // Runs after the call is recorded and before an answer is built, so a throw from here leaves the
  // call visible but returns no acknowledged ids.
  std::function<void()> delete_many_failure;
  // Holds only rows that were written; a failed attempt shows up in events but not here.
  std::vector<HistoryCall> history;
  std::set<std::string> history_fails;
  std::vector<std::pair<std::string, Json>> cleanups;
  std::set<std::string> cleanup_fails;
  std::vector<std::string> events;  // "history:<id>" / "cleanup:<id>" in call order
};

// Everything is taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once the caller has returned and the body runs later.
host::Task<void> record_cleanup(std::shared_ptr<Recorder> recorder, std::string memory_id, Json filters) {
  recorder->events.push_back("cleanup:" + memory_id);
  recorder->cleanups.emplace_back(memory_id, filters);
  // Thrown after both records are made, so a failed clean-up still counts as attempted.
  if (recorder->cleanup_fails.contains(memory_id)) throw host::KeyError("entity link");
  co_return;
}

// Builds a runtime that passes the capability probe as it stands. The probe judges the declared
// signatures, not the callables, so each function needs a matching one beside it. The closures
// share ownership of the recorder, which keeps it alive as long as any copy of the runtime.
SDKBulkDeleteRuntime recording_runtime(const std::shared_ptr<Recorder>& recorder) {
  SDKBulkDeleteRuntime runtime;
  runtime.delete_many = [recorder](const std::vector<std::string>& ids) {
    recorder->delete_many_calls.push_back(ids);
    if (recorder->delete_many_failure) recorder->delete_many_failure();
    std::set<std::string> done;
    for (const std::string& id : ids) {
      if (recorder->acknowledge_only.empty() || recorder->acknowledge_only.contains(id)) done.insert(id);
    }
    done.insert(recorder->extra_acknowledged.begin(), recorder->extra_acknowledged.end());
    return done;
  };
  runtime.delete_many_signature = mem0::Signature{{"vector_ids"}};
  runtime.add_history = [recorder](const std::string& memory_id, const std::optional<std::string>& old_memory,
                                   const std::optional<std::string>& new_memory, const std::string& event,
                                   const mem0::HistoryFields& fields) {
    // Logged before the failure check, so events shows the attempt even when the row is refused.
    recorder->events.push_back("history:" + memory_id);
    if (recorder->history_fails.contains(memory_id)) throw host::OSError("disk full");
    recorder->history.push_back({memory_id, old_memory, new_memory, event, fields});
  };
  runtime.add_history_signature = mem0::engine_surface_2x().history_add_history;
  runtime.remove_memory_from_entity_store = [recorder](std::string memory_id, Json filters) {
    // The lambda is a plain function that passes its capture on to a coroutine. Were it a
    // coroutine itself, the capture would stay in the closure object and could be gone by the time
    // the body resumes.
    return record_cleanup(recorder, std::move(memory_id), std::move(filters));
  };
  runtime.remove_memory_from_entity_store_signature =
      mem0::engine_surface_2x().async_memory_remove_memory_from_entity_store;
  return runtime;
}

// Each target gets text derived from its id, so a mixed-up row is noticed. A user and an agent are
// set but no run, which makes the expected clean-up filters exactly those two keys.
std::vector<SDKDeleteTarget> targets_of(std::initializer_list<const char*> ids) {
  std::vector<SDKDeleteTarget> targets;
  for (const char* id : ids) {
    targets.push_back({.memory_id = id,
                       .content = std::string("text of ") + id,
                       .created_at = "2025-01-01T00:00:00+00:00",
                       .actor_id = "actor",
                       .role = "user",
                       .user_id = "u1",
                       .agent_id = "a1"});
  }
  return targets;
}

class BulkDeletePath : public ::testing::Test {
 protected:
  // The two kinds of empty answer differ. No value means the bulk path was unavailable and nothing
  // was attempted; a set, even an empty one, means the bulk call was made and lists the ids that
  // count as deleted.
  std::optional<std::set<std::string>> run(const std::vector<SDKDeleteTarget>& targets) {
    return run_task(try_bulk_delete_sdk_targets(runtime, targets, clock));
  }
  std::vector<std::string> warnings() const { return logs.texts(LogLevel::warning); }

  // Declared before the runtime because members are initialised in declaration order and the
  // runtime's closures copy this pointer.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SDKBulkDeleteRuntime runtime = recording_runtime(recorder);
  host::FixedClock clock{FIXED_NOW};
  LogCapture logs{BULK_LOGGER};
};

TEST_F(BulkDeletePath, UnavailableSurfacesWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(SDKBulkDeleteRuntime&)> change;
    // Empty when the store has no bulk delete: that case is answered quietly, while a bulk delete
    // that exists but cannot be used with the rest earns a warning.
    std::vector<std::string> expected_warnings;
  };
  // The incompatible surfaces follow this text in one warning, separated by commas, with history
  // named before the entity clean-up.
  const std::string prefix = "SDK bulk delete is unavailable because required runtime surfaces are incompatible: ";
  const Case cases[] = {
      {"no bulk delete in the store", [](SDKBulkDeleteRuntime& r) { r.delete_many = nullptr; }, {}},
      {"no entity clean-up",
       [](SDKBulkDeleteRuntime& r) { r.remove_memory_from_entity_store = nullptr; },
       {prefix + "_remove_memory_from_entity_store"}},
      {"no history database and no entity clean-up",
       [](SDKBulkDeleteRuntime& r) {
         r.add_history = nullptr;
         r.remove_memory_from_entity_store = nullptr;
       },
       {prefix + "db.add_history, _remove_memory_from_entity_store"}},
      {"bulk delete takes its ids by name only",
       [](SDKBulkDeleteRuntime& r) { r.delete_many_signature = mem0::Signature{{"vector_ids", K::keyword_only}}; },
       {prefix + "vector_store.delete_many"}},
      {"history takes created_at by position only",
       [](SDKBulkDeleteRuntime& r) {
         // Changes one parameter's kind in a copy of the signature. Since created_at is passed by
         // name, making it positional-only is enough to rule out the whole history surface, though
         // the callable itself still works.
         mem0::Signature s = *r.add_history_signature;
         for (mem0::Parameter& p : s) {
           if (p.name == "created_at") p.kind = K::positional_only;
         }
         r.add_history_signature = s;
       },
       {prefix + "db.add_history"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    *recorder = Recorder{};
    // The previous case altered its runtime, so each case starts from a fresh one. The recorder is
    // emptied in place, which keeps the fixture and the new closures on the same object.
    runtime = recording_runtime(recorder);
    c.change(runtime);
    EXPECT_EQ(run(targets_of({"a", "b"})), std::nullopt);
    EXPECT_TRUE(recorder->delete_many_calls.empty());
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(warnings(), c.expected_warnings);
  }
}

TEST_F(BulkDeletePath, CatchAllSignaturesAreCompatible) {
  // The ids go in by position, so a catch-all positional accepts them whatever its name. The
  // history signature still names the four positional arguments, and its catch-all keyword takes
  // the remaining row fields.
  runtime.delete_many_signature = mem0::Signature{{"ids", K::var_positional}};
  runtime.add_history_signature = mem0::Signature{{"memory_id"},
                                                  {"old_memory"},
                                                  {"new_memory"},
                                                  {"event"},
                                                  {"kwargs", K::var_keyword}};
  EXPECT_EQ(run(targets_of({"a", "b"})), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(BulkDeletePath, OneBulkCallThenHistoryAndCleanupPerTargetInOrder) {
  // Deliberately unsorted: the acknowledged ids come back in a sorted set, so the order b, a, c in
  // events shows that finalising walks the target list and not that set.
  const std::vector<SDKDeleteTarget> targets = targets_of({"b", "a", "c"});
  EXPECT_EQ(run(targets), (std::set<std::string>{"a", "b", "c"}));

  EXPECT_EQ(recorder->delete_many_calls, (std::vector<std::vector<std::string>>{{"b", "a", "c"}}));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"history:b", "cleanup:b", "history:a", "cleanup:a",
                                                        "history:c", "cleanup:c"}));
  ASSERT_EQ(recorder->history.size(), 3u);
  const HistoryCall& row = recorder->history[0];
  EXPECT_EQ(row.memory_id, "b");
  EXPECT_EQ(row.old_memory, "text of b");
  EXPECT_EQ(row.new_memory, std::nullopt);
  EXPECT_EQ(row.event, "DELETE");
  // The creation time comes from the target's snapshot, while updated_at below is the clock's time
  // of deletion.
  EXPECT_EQ(row.fields.created_at, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(row.fields.updated_at, "2025-01-31T12:34:56.789012+00:00");
  EXPECT_EQ(row.fields.actor_id, "actor");
  EXPECT_EQ(row.fields.role, "user");
  EXPECT_EQ(row.fields.is_deleted, 1);
  // The clean-up receives the target's session filters, so the unset run_id does not appear.
  EXPECT_EQ(recorder->cleanups[0].second, (Json{{"user_id", "u1"}, {"agent_id", "a1"}}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(BulkDeletePath, UpdatedAtDropsAZeroFraction) {
  // The same second as FIXED_NOW without its 789012 microseconds; the text then ends at the
  // seconds instead of showing ".000000".
  clock.set(host::UtcTime{std::chrono::seconds{1738326896}});
  EXPECT_EQ(run(targets_of({"a", "b"})), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(recorder->history.at(0).fields.updated_at, "2025-01-31T12:34:56+00:00");
}

TEST_F(BulkDeletePath, PartialBulkFailureFinalisesOnlyAcknowledgedIds) {
  recorder->delete_many_failure = [] {
    // The first list holds the ids known to be deleted, the second those whose fate is unknown.
    // They give the counts 1 and 2 in the warning.
    PartialBulkDeleteError error("Elasticsearch bulk delete batch 2 did not return a trustworthy response", {"a"},
                                 {"b", "c"});
    // The warning names the type of this cause, not of the outer error, and leaves its text out.
    error.set_cause(std::make_exception_ptr(host::OSError("connection reset, text never logged")));
    throw error;
  };
  // Ambiguous ids are treated as not deleted: b and c get no history row and no clean-up, and are
  // missing from the answer.
  EXPECT_EQ(run(targets_of({"a", "b", "c"})), (std::set<std::string>{"a"}));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"history:a", "cleanup:a"}));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"SDK bulk delete stopped after an ambiguous batch; acknowledged_count=1 "
                                                  "ambiguous_count=2 error_type=OSError"}));
}

TEST_F(BulkDeletePath, OtherBulkFailureTrustsNothing) {
  recorder->delete_many_failure = [] { throw host::OSError("connection reset, text never logged"); };
  // An empty set and not an absent value, because the call was attempted and may have reached the
  // store, unlike the unavailable case where nothing was sent.
  EXPECT_EQ(run(targets_of({"a", "b"})), std::set<std::string>{});
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(warnings(), (std::vector<std::string>{"SDK bulk delete failed before a trustworthy response: OSError"}));
}

TEST_F(BulkDeletePath, UnacknowledgedAndForeignIdsAreNotFinalised) {
  // Here b is requested but not acknowledged, and zz is acknowledged but not requested. Only the
  // overlap of {a, b, c} with {a, c, zz} is finalised, which leaves a and c.
  recorder->acknowledge_only = {"a", "c"};
  recorder->extra_acknowledged = {"zz"};
  EXPECT_EQ(run(targets_of({"a", "b", "c"})), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"history:a", "cleanup:a", "history:c", "cleanup:c"}));
}

TEST_F(BulkDeletePath, FailedSideEffectsLeaveTheDeletesStandingWithAWarningEach) {
  // The two failures hit different targets at different steps: a fails before its clean-up, b
  // after its row is written, and c goes through untouched to show that the loop carries on.
  recorder->history_fails = {"a"};
  recorder->cleanup_fails = {"b"};
  // The store removed all three: each is answered deleted, whatever failed after its removal.
  EXPECT_EQ(run(targets_of({"a", "b", "c"})), (std::set<std::string>{"a", "b", "c"}));
  // A failed history row does not skip the clean-up: the memory is gone either way.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"history:a", "cleanup:a", "history:b", "cleanup:b",
                                                        "history:c", "cleanup:c"}));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "memory_write_stands change=DELETE failed_step=history_row error_type=OSError memory_count=1 "
                "memory_ids=['a']",
                "memory_write_stands change=DELETE failed_step=entity_cleanup error_type=KeyError memory_count=1 "
                "memory_ids=['b']"}));
}

TEST_F(BulkDeletePath, EmptyTargetListStillMakesOneBulkCall) {
  // An empty list is not cut short; the store is still called once with no ids, and the answer is
  // an empty set.
  EXPECT_EQ(run({}), std::set<std::string>{});
  EXPECT_EQ(recorder->delete_many_calls, (std::vector<std::vector<std::string>>{{}}));
}

// Polls on the loop until `done` holds; fails the test past a generous deadline.
host::Task<void> poll_until(std::function<bool()> done) {
  // A steady clock keeps the deadline correct even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw host::TimeoutError("condition never held");
    // Suspending gives the loop back to other tasks; a busy loop here would keep the task being
    // waited for from ever running.
    co_await host::sleep(std::chrono::milliseconds(1));
  }
}

TEST_F(BulkDeletePath, CancelledWhileTheBulkCallIsInFlight) {
  // Both flags are set by the bulk call and read from the loop while that call may still be
  // blocked, so they are atomic, and shared so that the closure's copies refer to the same values.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  // A shared future because the closure is stored in a copyable function object, and a plain
  // future cannot be copied.
  std::shared_future<void> gate = release.get_future().share();
  // Taken before the slot is overwritten, so the blocking version below can still delegate to the
  // recording one.
  SDKBulkDeleteRuntime::DeleteMany acknowledge = runtime.delete_many;
  runtime.delete_many = [=](const std::vector<std::string>& ids) {
    *started = true;
    // Holds the call in flight until the test opens the gate. The loop has to keep running
    // meanwhile, as the code that opens it runs there.
    gate.wait();
    std::set<std::string> done = acknowledge(ids);
    *ended = true;
    return done;
  };
  const std::vector<SDKDeleteTarget> targets = targets_of({"a", "b", "c"});
  bool cancelled = false;
  // The coroutine uses its captures by reference. That holds because the temporary closure lives
  // until the end of this full statement, and run_task has finished by then.
  run_task([&]() -> host::Task<void> {
    auto deleting = host::create_task(try_bulk_delete_sdk_targets(runtime, targets, clock));
    // Without this wait the cancellation could land before the bulk call starts, and the test
    // would no longer cover a call in flight.
    co_await poll_until([&] { return started->load(); });
    deleting.cancel();
    // The gate is still closed at this point, so the task has to end without waiting for the
    // blocked store call.
    cancelled = co_await test_support::ends_cancelled(deleting);
    release.set_value();
    // Waits for the late acknowledgement before the checks below: the recorder is then no longer
    // being written to, and delete_many_calls already holds the call.
    co_await poll_until([&] { return ended->load(); });
  }());
  EXPECT_TRUE(cancelled);
  // The store acknowledged every id, but only after the caller had gone: nothing is finalised
  // and nothing is reported.
  EXPECT_EQ(recorder->delete_many_calls, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_TRUE(logs.texts().empty());
}

// ---- Through a real engine over the Elasticsearch stand-in --------------------------------------------

TEST(BulkDeleteThroughEngine, DeletesDocumentsAndWritesDeleteHistoryRows) {
  test_support::ElasticsearchServer server;
  auto store = std::make_shared<ElasticsearchDB>(host::Value::Map{
      {"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}});
  // Three documents with one vector each; m3 is never targeted and must survive, which shows that
  // the delete is limited to the given ids.
  store->insert({{0.1F, 0.2F}, {0.3F, 0.4F}, {0.5F, 0.6F}},
                {{{"data", "likes tea"}, {"user_id", "u1"}, {"role", "user"}},
                 {{"data", "likes jazz"}, {"user_id", "u1"}},
                 {{"data", "stays"}, {"user_id", "u1"}}},
                {"m1", "m2", "m3"});
  // SQLite keeps this database in memory, so the rows vanish with the connection and no file is
  // left behind.
  auto db = std::make_shared<mem0::SQLiteManager>(":memory:");
  auto engine = std::make_shared<mem0::AsyncMemory>(mem0::engine_surface_2x(), mem0::MemoryConfig{}, store, nullptr,
                                                    nullptr, db);
  // The last id was never inserted, so the store has nothing to delete for it. It must be absent
  // from the answer and get no history row, even though its target is well formed.
  const std::vector<SDKDeleteTarget> targets = build_unique_sdk_delete_targets({
      {{"memory_id", "m1"}, {"content", "likes tea"}, {"created_at", "2025-01-01T00:00:00+00:00"},
       {"role", "user"}, {"user_id", "u1"}},
      {{"memory_id", "m2"}, {"content", "likes jazz"}, {"user_id", "u1"}},
      {{"memory_id", "gone-already"}, {"content", "x"}},
  });
  const host::FixedClock clock{FIXED_NOW};
  // Takes the callables and their declared signatures from the engine, so here the probe runs
  // against the engine's own surface and not against hand-made fakes.
  const SDKBulkDeleteRuntime runtime = SDKBulkDeleteRuntime::of(engine);

  EXPECT_EQ(run_task(try_bulk_delete_sdk_targets(runtime, targets, clock)), (std::set<std::string>{"m1", "m2"}));

  EXPECT_FALSE(store->get("m1"));
  EXPECT_FALSE(store->get("m2"));
  EXPECT_TRUE(store->get("m3"));
  const Json rows = db->get_history("m1");
  // Exactly one row, because inserting straight into the store bypassed the engine and wrote no
  // history of its own.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["event"], "DELETE");
  EXPECT_EQ(rows[0]["old_memory"], "likes tea");
  EXPECT_TRUE(rows[0]["new_memory"].is_null());
  EXPECT_EQ(rows[0]["created_at"], "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(rows[0]["updated_at"], "2025-01-31T12:34:56.789012+00:00");
  EXPECT_EQ(rows[0]["role"], "user");
  // The record for m1 had a role but no actor_id, and the unset field is stored as null and not as
  // empty text.
  EXPECT_TRUE(rows[0]["actor_id"].is_null());
  EXPECT_EQ(rows[0]["is_deleted"], 1);
  EXPECT_EQ(db->get_history("m2").size(), 1u);
  EXPECT_TRUE(db->get_history("gone-already").empty());
}

TEST(BulkDeleteThroughEngine, EngineWithoutBulkStoreOrHistoryIsProbedAsTheEngineIs) {
  auto db = std::make_shared<mem0::SQLiteManager>(":memory:");
  // The engine gets a history database but no vector store, so only the bulk delete should come
  // out empty. The bulk path answers such a runtime with no value and no warning.
  auto without_store = std::make_shared<mem0::AsyncMemory>(mem0::engine_surface_2x(), mem0::MemoryConfig{}, nullptr,
                                                           nullptr, nullptr, db);
  const SDKBulkDeleteRuntime runtime = SDKBulkDeleteRuntime::of(without_store);
  EXPECT_FALSE(runtime.delete_many);
  EXPECT_TRUE(runtime.add_history);
  EXPECT_TRUE(runtime.remove_memory_from_entity_store);
  // Asks for the four leading arguments by position and the five row fields by name, a split the
  // engine's declared history signature has to accept for the bulk path to be usable.
  EXPECT_TRUE(_callable_supports_parameters(true, runtime.add_history_signature,
                                            {"memory_id", "old_memory", "new_memory", "event"},
                                            {"created_at", "updated_at", "actor_id", "role", "is_deleted"}));
}

}  // namespace
}  // namespace vesk_memory::clients
