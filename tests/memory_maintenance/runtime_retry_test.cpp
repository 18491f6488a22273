// Replaying queued knowledge-graph retries and queueing new failures: what is replayed in
// which list, which records are removed afterwards, how each failing step is reported, and
// the re-read that keeps a late replay from undoing what happened to a row since.
#include "vesk_memory/memory_maintenance/runtime/retry.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using test_support::FakeMaintenanceScanner;
using test_support::FakeMutationCoordinator;
using test_support::LogLine;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using Ids = std::vector<std::string>;
using Rows = std::vector<Chunk>;

// Each capture in these tests listens on this name. If the runtime logged under another one, the
// tests that expect no line would pass without checking anything.
const std::string RUNTIME_LOGGER = "vesk_memory.memory_maintenance.runtime";

// With no content given the text is derived from the id, so two calls with the same id build equal
// rows and a test can compare whole chunks: row("m1") always carries "text of m1". An empty id
// gives the text "text of ".
Chunk row(const std::string& id, const std::string& content = "") {
  return Chunk{.id = id, .content = content.empty() ? "text of " + id : content, .metadata = {{"role", "user"}}};
}

// The two ids play different parts: the memory id is matched against the rows a synchronisation
// reports, while the record id is what gets resolved in the queue. The content stands for the row
// as it was when the failure was queued.
MemoryMaintenanceMutationRetry replace(const std::string& record_id, const std::string& memory_id,
                                       const std::string& content = "") {
  return {.record_id = record_id, .action = "replace", .memory = row(memory_id, content)};
}

// The queued row is a snapshot too, as the deleted row itself can no longer be read. Its text is
// the one derived from the id.
MemoryMaintenanceMutationRetry delete_(const std::string& record_id, const std::string& memory_id) {
  return {.record_id = record_id, .action = "delete", .memory = row(memory_id)};
}

// Keeps order and duplicates, so a comparison also checks the order in which rows were handed
// over.
Ids ids_of(const Rows& rows) {
  Ids ids;
  for (const Chunk& chunk : rows) ids.push_back(chunk.id);
  return ids;
}

// ---- Errors as a retry store or coordinator raises them -------------------------------------

// An error of some other library that reports a status code of its own.
class ClientStatusError : public virtual host::Exception, public host::StatusCodeCarrier {
 public:
  // Neither a connection error nor a transport class, so only the status it carries can make it
  // transient.
  explicit ClientStatusError(std::optional<int> status) : _status(status) { set_message("status"); }
  // This text is what the log line prints as error_type.
  std::string class_name() const override { return "ClientStatusError"; }
  std::string module_name() const override { return "vendor.client"; }
  std::optional<int> status_code() const noexcept override { return _status; }

 private:
  std::optional<int> _status;
};

// An Elasticsearch answer error whose metadata holds no usable status (a status that is not a
// number reads as none), and a status code of its own.
class AnswerWithOwnStatusError : public elasticsearch::ApiError, public host::StatusCodeCarrier {
 public:
  // The two statuses are set apart so that a case can make them disagree: (nullopt, 502) must fall
  // back to 502, while (404, 503) must be read as 404.
  AnswerWithOwnStatusError(std::optional<int> meta_status, int own_status)
      : elasticsearch::ApiError("status", meta_status), _own_status(own_status) {}
  std::string class_name() const override { return "AnswerWithOwnStatusError"; }
  std::optional<int> status_code() const noexcept override { return _own_status; }

 private:
  int _own_status;
};

// A class of the transport library's module with a given name (the transport error kinds
// this client does not raise itself).
class TransportNamedError : public virtual host::Exception {
 public:
  // As a C++ type this is just a host exception, so a case built from it can only be classified by
  // the class and module names it reports.
  TransportNamedError(std::string name, std::string module) : _name(std::move(name)), _module(std::move(module)) {}
  std::string class_name() const override { return _name; }
  std::string module_name() const override { return _module; }

 private:
  std::string _name;
  std::string _module;
};

// A subclass of the client's timeout defined in another module, keeping its name.
class WrappedConnectionTimeout : public elasticsearch::ConnectionTimeout {
 public:
  // Only the module changes. The class name is still "ConnectionTimeout" and a catch of the
  // client's timeout still matches, so expecting an error level here shows that the reported
  // module decides, not the C++ type.
  std::string module_name() const override { return "vendor.retrying"; }
};

// The counterpart to the wrapped timeout above: a subclass of the host's connection error stays
// transient whatever name it reports, so for host errors the type decides.
class ConnectionResetError : public host::ConnectionError {
 public:
  std::string class_name() const override { return "ConnectionResetError"; }
};

// ---- Replay --------------------------------------------------------------------------------

class RuntimeRetryReplay : public ::testing::Test {
 protected:
  // The coordinator writes into the scanner's own call list, which puts the steps of both fakes in
  // one sequence. It holds a plain pointer, so this must run after the scanner is final and the
  // scanner must stay alive as long as the coordinator is used.
  void SetUp() override { coordinator->calls = &scanner->calls; }

  // Runs one replay to its end; anything it throws reaches the test.
  void replay() {
    run_task(_replay_maintenance_mutation_retries({.coordinator = coordinator, .retry_store = store()}));
  }

  // Resolved anew at each call, so it follows a scanner that a derived fixture has put in place.
  // The pointer owns nothing; the fixture's shared pointer keeps the object alive.
  MemoryMaintenanceMutationRetryStore* store() { return _resolve_maintenance_mutation_retry_store(*scanner); }

  // Created without a row reader, so a replay in this fixture has no re-read step and sends the
  // queued snapshots as they are.
  std::shared_ptr<FakeMaintenanceScanner> scanner = FakeMaintenanceScanner::create();
  std::shared_ptr<FakeMutationCoordinator> coordinator = std::make_shared<FakeMutationCoordinator>();
  test_support::LogCapture logs{RUNTIME_LOGGER};
};

// With no answer prepared, the fake coordinator reports the rows it receives as synchronised. Five
// of the six records are sent and resolved, which gives loaded=6 and resolved=5: the first number
// counts what was read, not what was replayed.
TEST_F(RuntimeRetryReplay, ReplaysOneBatchInLoadOrderInOneSynchronisation) {
  scanner->pending_retries = {replace("r1", "m1"), delete_("r2", "m2"), replace("r3", "m3"),
                              delete_("r4", "m4"), replace("r5", "m5"),
                              // An action of no list: never replayed, never resolved.
                              {.record_id = "r6", .action = "archive", .memory = row("m6")}};
  replay();

  EXPECT_EQ(scanner->load_limits, std::vector<int>{100});
  // One synchronize call carries both lists, and resolve comes last: a record removed before its
  // synchronisation had succeeded would be lost if that step then failed.
  EXPECT_EQ(scanner->calls, (Ids{"load", "synchronize", "resolve"}));
  ASSERT_EQ(coordinator->received.size(), 1u);
  // Replaces and deletes are split into two lists, and each keeps the load order of its own
  // records.
  EXPECT_EQ(coordinator->received[0].updated_memories, (Rows{row("m1"), row("m3"), row("m5")}));
  EXPECT_EQ(coordinator->received[0].deleted_memories, (Rows{row("m2"), row("m4")}));
  EXPECT_EQ(scanner->resolved, std::vector<Ids>{(Ids{"r1", "r2", "r3", "r4", "r5"})});
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{
                                    {LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=6 resolved=5"}}));
}

TEST_F(RuntimeRetryReplay, LoadsAtMostOneBatch) {
  // 150 records against a limit of 100: one replay sends 100 and leaves 50 queued. It does not
  // loop for the rest, which waits for another replay.
  for (int i = 0; i < 150; ++i) scanner->pending_retries.push_back(replace("r" + std::to_string(i), "m" + std::to_string(i)));
  replay();
  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_EQ(coordinator->received[0].updated_memories.size(), 100u);
  EXPECT_EQ(scanner->pending_retries.size(), 50u);
}

// An idle replay must neither bother the coordinator nor write a "loaded=0" line.
TEST_F(RuntimeRetryReplay, AnEmptyLoadDoesNothingElse) {
  replay();
  EXPECT_EQ(scanner->calls, Ids{"load"});
  EXPECT_TRUE(logs.level_lines().empty());
}

TEST_F(RuntimeRetryReplay, NothingSynchronisedMeansNoResolveButTheLine) {
  scanner->pending_retries = {replace("r1", "m1"), delete_("r2", "m2")};
  // Both rows come back as failed, so there is no record id to resolve. The store is then not
  // called with an empty list, yet the summary line is still written with resolved=0.
  coordinator->answers.push_back({.failed_updated_memories = {row("m1")}, .failed_deleted_memories = {row("m2")}});
  replay();

  EXPECT_EQ(scanner->calls, (Ids{"load", "synchronize"}));
  EXPECT_EQ(scanner->pending_retries.size(), 2u);
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{
                                    {LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=2 resolved=0"}}));
}

TEST_F(RuntimeRetryReplay, ResolvesOnlyWhatSynchronised) {
  scanner->pending_retries = {replace("r1", "m1"), replace("r2", "m2"), delete_("r3", "m3")};
  // A partly failed answer: m1 failed, m2 and m3 went through. Success is judged row by row, so r2
  // and r3 leave the queue while r1 stays for another attempt.
  coordinator->answers.push_back({.synchronized_updated_memories = {row("m2")},
                                  .failed_updated_memories = {row("m1")},
                                  .synchronized_deleted_memories = {row("m3")}});
  replay();

  EXPECT_EQ(scanner->resolved, std::vector<Ids>{(Ids{"r2", "r3"})});
  ASSERT_EQ(scanner->pending_retries.size(), 1u);
  EXPECT_EQ(scanner->pending_retries[0].record_id, "r1");
  // Failures of a replay stay where they are: nothing is queued again.
  EXPECT_TRUE(scanner->persisted.empty());
}

// ---- Which records a synchronisation resolves ----------------------------------------------

struct ResolutionCase {
  const char* name;
  std::vector<MemoryMaintenanceMutationRetry> retries;
  MemoryMaintenanceMutationResult result;
  // Record ids, not memory ids, in the order of the records rather than that of the result's
  // lists.
  Ids expected;
};

// These cases call the matching step directly, without a store or a coordinator, so a wrong match
// shows up here and not as a wrong resolve call.
class RuntimeRetryResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(RuntimeRetryResolution, MatchesIdAndAction) {
  EXPECT_EQ(_successful_maintenance_retry_record_ids(GetParam().retries, GetParam().result), GetParam().expected);
}

// A replace counts as done when its memory is among the updated rows and not among the deleted
// ones; a delete needs its memory among the deleted rows. With m1 in both lists, replace r1 stays
// and delete r2 is resolved. A replace whose memory came back only as deleted stays as well, so a
// replay that matches with this method has to pass a row found gone as a delete. Empty memory ids
// match nothing, even an equally empty id in the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRetryResolution,
    ::testing::Values(
        ResolutionCase{"EachByItsOwnList",
                       {replace("r1", "m1"), delete_("r2", "m2")},
                       {.synchronized_updated_memories = {row("m1")}, .synchronized_deleted_memories = {row("m2")}},
                       {"r1", "r2"}},
        ResolutionCase{"ADeleteSynchronisedOnlyAsUpdatedStays",
                       {delete_("r1", "m1")},
                       {.synchronized_updated_memories = {row("m1")}},
                       {}},
        ResolutionCase{"AReplaceSynchronisedOnlyAsDeletedStays",
                       {replace("r1", "m1")},
                       {.synchronized_deleted_memories = {row("m1")}},
                       {}},
        ResolutionCase{"AnIdInBothListsResolvesTheDeleteOnly",
                       {replace("r1", "m1"), delete_("r2", "m1")},
                       {.synchronized_updated_memories = {row("m1")}, .synchronized_deleted_memories = {row("m1")}},
                       {"r2"}},
        ResolutionCase{"AnEmptyMemoryIdIsNeverResolved",
                       {replace("r1", ""), delete_("r2", "")},
                       {.synchronized_updated_memories = {row("")}, .synchronized_deleted_memories = {row("")}},
                       {}},
        ResolutionCase{"RowsOfOtherIdsResolveNothing",
                       {replace("r1", "m1")},
                       {.synchronized_updated_memories = {row("m2")}},
                       {}},
        ResolutionCase{"InTheOrderOfTheRecords",
                       {delete_("r1", "m1"), replace("r2", "m2"), replace("r3", "m3")},
                       {.synchronized_updated_memories = {row("m3"), row("m2")},
                        .synchronized_deleted_memories = {row("m1")}},
                       {"r1", "r2", "r3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failing steps -------------------------------------------------------------------------

struct FailingStepCase {
  const char* name;
  // Gets both fakes so that a case can break whichever one takes the step under test.
  std::function<void(FakeMaintenanceScanner&, FakeMutationCoordinator&)> fail;
  // The steps reached, with the failing one last: a step is recorded even when it throws, and
  // nothing may follow it.
  Ids calls;
  LogLine line;
};

class RuntimeRetryFailingStep : public ::testing::TestWithParam<FailingStepCase> {};

// Each failing step ends the replay quietly with one line labelled "replay", and every loaded
// record stays queued for a later run.
TEST_P(RuntimeRetryFailingStep, EndsTheReplayWithOneLine) {
  // The row reader adds the re-read between load and synchronize; without it the ReRead case would
  // have no step to fail.
  auto scanner = FakeMaintenanceScanner::create({.row_reader = true});
  auto coordinator = std::make_shared<FakeMutationCoordinator>();
  coordinator->calls = &scanner->calls;
  scanner->pending_retries = {replace("r1", "m1"), delete_("r2", "m2")};
  // m1 still exists, so its record goes through the re-read as a replace and not as a row gone
  // since.
  scanner->stored_rows = {{"m1", row("m1")}};
  // The failure is put in place after the queue is filled and before the replay, so it hits the
  // replay alone.
  GetParam().fail(*scanner, *coordinator);
  test_support::LogCapture logs{RUNTIME_LOGGER};

  run_task(_replay_maintenance_mutation_retries(
      {.coordinator = coordinator, .retry_store = _resolve_maintenance_mutation_retry_store(*scanner)}));

  EXPECT_EQ(scanner->calls, GetParam().calls);
  // This holds for the resolve case too, where the graph was already synchronised. Both rows are
  // then sent again by the next replay, so applying the same row twice must do no harm.
  EXPECT_EQ(scanner->pending_retries.size(), 2u);
  EXPECT_EQ(logs.level_lines(), std::vector<LogLine>{GetParam().line});
}

// The level follows the kind of failure, not the step: a timeout and a 503 are warnings, while a
// ValueError from the re-read and a RuntimeError from the coordinator are errors. All four share
// the "replay" label, so the line alone does not tell which step failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRetryFailingStep,
    ::testing::Values(
        FailingStepCase{"Load",
                        [](FakeMaintenanceScanner& scanner, FakeMutationCoordinator&) {
                          scanner.retry_errors["load"] =
                              std::make_exception_ptr(elasticsearch::ConnectionTimeout("timed out"));
                        },
                        {"load"},
                        {LogLevel::warning,
                         "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ConnectionTimeout "
                         "status_code=None"}},
        FailingStepCase{"ReRead",
                        [](FakeMaintenanceScanner& scanner, FakeMutationCoordinator&) {
                          scanner.read_error = std::make_exception_ptr(host::ValueError("unreadable"));
                        },
                        {"load", "get_memories"},
                        {LogLevel::error,
                         "memory_maintenance_knowledge_retry_replay_failed error_type=ValueError status_code=None"}},
        FailingStepCase{"Coordinator",
                        [](FakeMaintenanceScanner&, FakeMutationCoordinator& coordinator) {
                          // Key 1 makes the first synchronize call fail, which is the only one in
                          // this replay.
                          coordinator.errors[1] = std::make_exception_ptr(host::RuntimeError("graph down"));
                        },
                        {"load", "get_memories", "synchronize"},
                        {LogLevel::error,
                         "memory_maintenance_knowledge_retry_replay_failed error_type=RuntimeError status_code=None"}},
        FailingStepCase{"Resolve",
                        [](FakeMaintenanceScanner& scanner, FakeMutationCoordinator&) {
                          scanner.retry_errors["resolve"] =
                              std::make_exception_ptr(elasticsearch::ApiError("unavailable", 503));
                        },
                        {"load", "get_memories", "synchronize", "resolve"},
                        {LogLevel::warning,
                         "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ApiError "
                         "status_code=503"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeRetryPersist, HandsTheResultOverUnchanged) {
  auto scanner = FakeMaintenanceScanner::create();
  test_support::LogCapture logs{RUNTIME_LOGGER};
  // One synchronised and one failed row: the whole result must arrive, as picking out the failures
  // is left to the store.
  const MemoryMaintenanceMutationResult result{.synchronized_updated_memories = {row("m1")},
                                               .failed_deleted_memories = {row("m2")}};
  run_task(_persist_maintenance_mutation_failures(
      {.retry_store = _resolve_maintenance_mutation_retry_store(*scanner), .result = result}));
  EXPECT_EQ(scanner->persisted, std::vector<MemoryMaintenanceMutationResult>{result});
  EXPECT_TRUE(logs.level_lines().empty());
}

TEST(RuntimeRetryPersist, AFailureIsOneLineLabelledPersist) {
  auto scanner = FakeMaintenanceScanner::create();
  // The message stands for text taken from a row. The expected line has only the class name and
  // the status, so memory contents do not reach the log through an error's message.
  scanner->retry_errors["persist"] = std::make_exception_ptr(host::ValueError("row text"));
  test_support::LogCapture logs{RUNTIME_LOGGER};
  run_task(_persist_maintenance_mutation_failures({.retry_store = _resolve_maintenance_mutation_retry_store(*scanner),
                                                   .result = {.failed_updated_memories = {row("m1")}}}));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{
                {LogLevel::error, "memory_maintenance_knowledge_retry_persist_failed error_type=ValueError status_code=None"}}));
}

// Cancellation is no failure of the retry store: it leaves replay and persist unchanged.
TEST(RuntimeRetryCancellation, PassesThroughReplayAndPersist) {
  // Replay and persist turn other errors into a log line and return. Doing that with a
  // cancellation would let the cancelled task carry on, so it has to come out as CancelledError at
  // each step tried here.
  const auto cancelled = std::make_exception_ptr(host::CancelledError());
  auto coordinator = std::make_shared<FakeMutationCoordinator>();
  test_support::LogCapture logs{RUNTIME_LOGGER};

  for (const std::string step : {"load", "resolve"}) {
    auto scanner = FakeMaintenanceScanner::create();
    // The queue needs a record, as an empty load ends the replay before it ever gets to resolve.
    scanner->pending_retries = {replace("r1", "m1")};
    scanner->retry_errors[step] = cancelled;
    EXPECT_THROW(run_task(_replay_maintenance_mutation_retries(
                     {.coordinator = coordinator, .retry_store = _resolve_maintenance_mutation_retry_store(*scanner)})),
                 host::CancelledError)
        << step;
  }
  {
    auto scanner = FakeMaintenanceScanner::create();
    scanner->pending_retries = {replace("r1", "m1")};
    // A coordinator of its own, so the prepared cancellation stays out of the runs above, which
    // share one.
    auto failing = std::make_shared<FakeMutationCoordinator>();
    failing->errors[1] = cancelled;
    EXPECT_THROW(run_task(_replay_maintenance_mutation_retries(
                     {.coordinator = failing, .retry_store = _resolve_maintenance_mutation_retry_store(*scanner)})),
                 host::CancelledError);
  }
  {
    auto scanner = FakeMaintenanceScanner::create();
    scanner->retry_errors["persist"] = cancelled;
    EXPECT_THROW(run_task(_persist_maintenance_mutation_failures(
                     {.retry_store = _resolve_maintenance_mutation_retry_store(*scanner),
                      .result = {.failed_updated_memories = {row("m1")}}})),
                 host::CancelledError);
  }
  // One capture spans all four runs, so a line from any of them fails here.
  EXPECT_TRUE(logs.level_lines().empty());
}

// ---- Transient or not ----------------------------------------------------------------------

struct ClassificationCase {
  const char* name;
  // Builds the error only when the case runs, and as an exception_ptr it keeps its exact type.
  std::function<std::exception_ptr()> make;
  // Also holds the expected verdict: warning means transient, error means not transient.
  LogLevel level;
  std::string line;  // the replay's line
};

class RuntimeRetryClassification : public ::testing::TestWithParam<ClassificationCase> {};

TEST_P(RuntimeRetryClassification, DecidesTheLevelAndPrintsTheStatus) {
  test_support::LogCapture logs{RUNTIME_LOGGER};
  try {
    // Thrown and caught by base reference so that the classifier sees the error as real code does,
    // with its dynamic type and its other base classes intact. An error outside the host hierarchy
    // would escape the catch and fail the test.
    std::rethrow_exception(GetParam().make());
  } catch (const host::BaseException& error) {
    // The verdict and the logged level are checked separately, so the two cannot drift apart.
    EXPECT_EQ(_is_transient_maintenance_retry_store_error(error), GetParam().level == LogLevel::warning);
    _log_maintenance_retry_store_failure({.operation = "replay", .error = error});
  }
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{{GetParam().level, GetParam().line}}));
}

// Binds the error type and copies the arguments, so each call makes a fresh exception. The type is
// named explicitly, hence make_exception_ptr stores the full object and not a sliced base.
template <class Error, class... Args>
std::function<std::exception_ptr()> raising(Args... args) {
  return [=] { return std::make_exception_ptr(Error(args...)); };
}

// The event name changes with the verdict as well as the level, so each warning case below starts
// with this prefix and each error case with the other.
const std::string TRANSIENT = "memory_maintenance_knowledge_retry_replay_transient_failure error_type=";
const std::string FAILED = "memory_maintenance_knowledge_retry_replay_failed error_type=";

// An answer's status comes before the error's own: (404, 503) is logged as 404 and is an error,
// while (none, 502) falls back to 502 and is a warning. Of the statuses tried, 429, 502 and 503
// are transient, 404 and 501 are not. Without a status, host timeouts and connection errors count
// by type, transport errors by class name together with the exact module: "ConnectionTimeout" from
// "elastic_transport.compat" is an error. A SerializationError comes from the client yet is not
// transient, as a retry would meet the same unreadable answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRetryClassification,
    ::testing::Values(
        ClassificationCase{"HostTimeout", raising<host::TimeoutError>("slow"), LogLevel::warning,
                           TRANSIENT + "TimeoutError status_code=None"},
        ClassificationCase{"HostConnection", raising<host::ConnectionError>("refused"), LogLevel::warning,
                           TRANSIENT + "ConnectionError status_code=None"},
        ClassificationCase{"HostConnectionSubclass", raising<ConnectionResetError>(), LogLevel::warning,
                           TRANSIENT + "ConnectionResetError status_code=None"},
        ClassificationCase{"AnswerStatus503", raising<elasticsearch::ApiError>("unavailable", 503), LogLevel::warning,
                           TRANSIENT + "ApiError status_code=503"},
        ClassificationCase{"AnswerStatus501", raising<elasticsearch::ApiError>("not implemented", 501),
                           LogLevel::error, FAILED + "ApiError status_code=501"},
        ClassificationCase{"NotFound", raising<elasticsearch::NotFoundError>("missing"), LogLevel::error,
                           FAILED + "NotFoundError status_code=404"},
        ClassificationCase{"UnusableAnswerStatusThenOwn502", raising<AnswerWithOwnStatusError>(std::nullopt, 502),
                           LogLevel::warning, TRANSIENT + "AnswerWithOwnStatusError status_code=502"},
        ClassificationCase{"AnswerStatusWinsOverOwn", raising<AnswerWithOwnStatusError>(404, 503), LogLevel::error,
                           FAILED + "AnswerWithOwnStatusError status_code=404"},
        ClassificationCase{"OwnStatus429", raising<ClientStatusError>(429), LogLevel::warning,
                           TRANSIENT + "ClientStatusError status_code=429"},
        ClassificationCase{"OwnStatusNone", raising<ClientStatusError>(std::nullopt), LogLevel::error,
                           FAILED + "ClientStatusError status_code=None"},
        ClassificationCase{"TransportTimeout", raising<elasticsearch::ConnectionTimeout>("timed out"),
                           LogLevel::warning, TRANSIENT + "ConnectionTimeout status_code=None"},
        ClassificationCase{"TransportConnection", raising<elasticsearch::ConnectionError>("reset"), LogLevel::warning,
                           TRANSIENT + "ConnectionError status_code=None"},
        ClassificationCase{"TransportSniffing", raising<TransportNamedError>("SniffingError", "elastic_transport"),
                           LogLevel::warning, TRANSIENT + "SniffingError status_code=None"},
        ClassificationCase{"TransportSerialization", raising<elasticsearch::SerializationError>("not json"),
                           LogLevel::error, FAILED + "SerializationError status_code=None"},
        ClassificationCase{"TimeoutNameFromElsewhere",
                           raising<TransportNamedError>("ConnectionTimeout", "elastic_transport.compat"),
                           LogLevel::error, FAILED + "ConnectionTimeout status_code=None"},
        ClassificationCase{"TimeoutSubclassFromElsewhere", raising<WrappedConnectionTimeout>(), LogLevel::error,
                           FAILED + "ConnectionTimeout status_code=None"},
        ClassificationCase{"ValueError", raising<host::ValueError>("bad record"), LogLevel::error,
                           FAILED + "ValueError status_code=None"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Which scanner is a retry store --------------------------------------------------------

TEST(RuntimeRetryStore, IsTheScannerItselfOrNothing) {
  auto with = FakeMaintenanceScanner::create();
  // The result must be the scanner's own interface, not a wrapper, so it lives exactly as long as
  // the scanner does.
  EXPECT_EQ(_resolve_maintenance_mutation_retry_store(*with),
            dynamic_cast<MemoryMaintenanceMutationRetryStore*>(with.get()));
  EXPECT_NE(_resolve_maintenance_mutation_retry_store(*with), nullptr);
  // A scanner without the retry interface gives null, which callers have to check before they
  // replay or persist.
  auto without = FakeMaintenanceScanner::create({.retry_store = false});
  EXPECT_EQ(_resolve_maintenance_mutation_retry_store(*without), nullptr);
}

// ---- A late replay meets rows changed since ------------------------------------------------

class RuntimeRetryReRead : public RuntimeRetryReplay {
 protected:
  void SetUp() override {
    // The scanner is replaced before the base SetUp runs, because that takes the address of its
    // call list. In the other order the coordinator would write into the list of a destroyed
    // scanner.
    scanner = FakeMaintenanceScanner::create({.row_reader = true});
    RuntimeRetryReplay::SetUp();
  }
};

TEST_F(RuntimeRetryReRead, ReplaysRowsAsTheyAreNow) {
  scanner->pending_retries = {replace("r1", "gone", "Ana works at Acme"), delete_("r2", "m2"),
                              replace("r3", "edited", "Ben lives in Oslo"), replace("r4", "same")};
  // "gone" has no stored row, "edited" has a newer text than its queued snapshot, and "same" is
  // unchanged: the three outcomes a re-read can have.
  scanner->stored_rows = {{"edited", row("edited", "Ben lives in Bergen")}, {"same", row("same")}};
  replay();

  // Only the replaced rows are read, in one request.
  EXPECT_EQ(scanner->read_requests, std::vector<Ids>{(Ids{"gone", "edited", "same"})});
  EXPECT_EQ(scanner->calls, (Ids{"load", "get_memories", "synchronize", "resolve"}));
  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_EQ(coordinator->received[0].updated_memories, (Rows{row("edited", "Ben lives in Bergen"), row("same")}));
  // The row gone since is detached from its queued snapshot, in load order with the deletes.
  EXPECT_EQ(coordinator->received[0].deleted_memories, (Rows{row("gone", "Ana works at Acme"), row("m2")}));
  // r1 was queued as a replace but is resolved through the deleted list, since that is where its
  // row was sent.
  EXPECT_EQ(scanner->resolved, std::vector<Ids>{(Ids{"r1", "r2", "r3", "r4"})});
}

TEST_F(RuntimeRetryReRead, ARowGoneSinceIsResolvedOnlyOnceItsDetachSynchronised) {
  scanner->pending_retries = {replace("r1", "gone"), replace("r2", "kept")};
  scanner->stored_rows = {{"kept", row("kept")}};
  // The detach of "gone" fails while "kept" succeeds, so the replace record of the missing row
  // must not be taken as done just because there is no row left to update.
  coordinator->answers.push_back(
      {.synchronized_updated_memories = {row("kept")}, .failed_deleted_memories = {row("gone")}});
  replay();

  ASSERT_EQ(coordinator->received.size(), 1u);
  EXPECT_EQ(ids_of(coordinator->received[0].deleted_memories), Ids{"gone"});
  EXPECT_EQ(scanner->resolved, std::vector<Ids>{(Ids{"r2"})});
  ASSERT_EQ(scanner->pending_retries.size(), 1u);
  // Turning the replace into a detach affects this replay only. As the record still says
  // "replace", a later replay reads the row again and decides afresh.
  EXPECT_EQ(scanner->pending_retries[0], replace("r1", "gone"));  // the queued record is unchanged
  EXPECT_EQ(logs.level_lines(), (std::vector<LogLine>{
                                    {LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=2 resolved=1"}}));
}

TEST_F(RuntimeRetryReRead, ReadsNothingWithoutAReplacedRowWithAnId) {
  // A delete needs no current row, and an empty id cannot be looked up, so there is nothing to ask
  // the reader for.
  scanner->pending_retries = {delete_("r1", "m1"), replace("r2", "")};
  replay();
  EXPECT_TRUE(scanner->read_requests.empty());
  ASSERT_EQ(coordinator->received.size(), 1u);
  // The row without an id is sent as queued: not having been looked up must not be mistaken for
  // being gone, which would put it among the deletes.
  EXPECT_EQ(ids_of(coordinator->received[0].updated_memories), Ids{""});
  EXPECT_EQ(ids_of(coordinator->received[0].deleted_memories), Ids{"m1"});
  // Although the row with the empty id was sent, its record r2 is not resolved, because an empty
  // memory id matches nothing; it stays in the queue.
  EXPECT_EQ(scanner->resolved, std::vector<Ids>{Ids{"r1"}});
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
