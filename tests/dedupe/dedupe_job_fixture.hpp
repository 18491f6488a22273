// The dedupe job's test bench: stored-row builders, a strategy that answers by anchor id, a
// memory client that confirms what it is asked to delete, and a fixture that wires them to a
// scripted scanner and a recording coordinator.
//
//   scanner->pages = {{row("m1", "tea"), row("m2", "green tea")}};
//   strategy->answers["m1"] = {row("m2", "green tea", 0.9)};
//   SemanticMemoryDedupeRunResult result = run();
//   EXPECT_EQ(client->calls, (Calls{"find m1", "update", "synchronize", "delete", "synchronize"}));
//
// Strategy, client and coordinator record into one call list, `client->calls`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/fake_memory_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"

namespace vesk_memory::dedupe::job_test {

using host::Json;
using vesk_core::Chunk;
using Rows = std::vector<Chunk>;
using Calls = std::vector<std::string>;

inline const host::UtcTime kNow =
    host::UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 6 / 1}} + std::chrono::hours{12};

struct Owner {
  std::string user = "u1";
  std::string agent = "a1";
};

// A stored USER-scope row of `owner`: role, source and target, plus `extra` metadata.
inline Chunk row(std::string id, std::string content, std::optional<double> score = std::nullopt,
                 Json extra = Json::object(), Owner owner = {}) {
  Json metadata = {{"role", "user"}, {"source", owner.user}, {"target", owner.agent}};
  if (extra.is_object()) metadata.update(extra);
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata),
               .score = score};
}

// A row whose "updated_at" orders it: a later `day` (of June 2024) makes it the canonical row.
inline Chunk dated(std::string id, std::string content, int day, Json extra = Json::object(),
                   std::optional<double> score = std::nullopt) {
  Json metadata = {{"updated_at", "2024-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                                      "T00:00:00Z"}};
  if (extra.is_object()) metadata.update(extra);
  return row(std::move(id), std::move(content), score, std::move(metadata));
}

inline std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  for (const Chunk& r : rows) out.push_back(r.id);
  return out;
}

// Answers the candidates scripted for each anchor id (none by default).
class RecordingStrategy final : public BaseSemanticMemoryDedupeStrategy {
 public:
  struct Call {
    std::string anchor_id;
    SemanticMemoryDedupeTarget target;
    double threshold;
    int top_k;
  };

  std::map<std::string, Rows> answers;
  std::map<std::string, std::exception_ptr> errors;  // by anchor id
  std::vector<Call> received;
  Calls* calls = nullptr;  // records "find <anchor id>"

  host::Task<Rows> find_duplicate_candidates(FindDuplicateCandidatesArgs args) override {
    if (calls != nullptr) calls->push_back("find " + args.anchor.id);
    received.push_back({args.anchor.id, args.target, args.threshold, args.top_k});
    if (auto error = errors.find(args.anchor.id); error != errors.end()) {
      std::rethrow_exception(error->second);
    }
    auto found = answers.find(args.anchor.id);
    co_return found == answers.end() ? Rows{} : found->second;
  }
};

// Deletes what it is asked to unless a "delete" answer is scripted; with `echo_updates`, an
// unscripted update answers the row with its new content.
class DedupeClient final : public test_support::FakeMemoryClient {
 public:
  bool echo_updates = false;

  host::Task<Rows> delete_(clients::DeleteArgs args) override {
    const std::vector<std::string> requested = args.memory_ids.value_or(std::vector<std::string>{});
    Rows scripted = co_await FakeMemoryClient::delete_(std::move(args));
    if (answers.contains("delete")) co_return scripted;
    Rows deleted;
    for (const std::string& id : requested) deleted.push_back(Chunk{.id = id});
    co_return deleted;
  }

  host::Task<std::optional<Chunk>> update(clients::UpdateArgs args) override {
    const std::string id = args.memory_id;
    const std::optional<std::string> content = args.new_content;
    std::optional<Chunk> scripted = co_await FakeMemoryClient::update(std::move(args));
    if (scripted || !echo_updates) co_return scripted;
    co_return Chunk{.id = id, .content = content};
  }
};

class DedupeJobTest : public ::testing::Test {
 protected:
  DedupeJobTest() {
    strategy->calls = &client->calls;
    coordinator->calls = &client->calls;
  }

  // Runs one pass over the whole store (no window) unless told otherwise.
  SemanticMemoryDedupeRunResult run(SemanticMemoryDedupeRunArgs args = {.lookback_days = 0}) {
    SemanticMemoryDedupeJob job({.memory_client = client,
                                 .scanner = scanner,
                                 .strategy = strategy,
                                 .retain_decisions = retain_decisions,
                                 .mutation_coordinator = with_coordinator ? coordinator : nullptr,
                                 .clock = &clock});
    return test_support::run_task(job.run(std::move(args)));
  }

  // A run over the last week: a scanned row is planned even when it is alone in the window,
  // since its twins may be older; only the search finds them.
  SemanticMemoryDedupeRunResult run_window() { return run({.lookback_days = 7}); }

  std::shared_ptr<test_support::FakeMaintenanceScanner> scanner =
      test_support::FakeMaintenanceScanner::create();
  std::shared_ptr<DedupeClient> client = std::make_shared<DedupeClient>();
  std::shared_ptr<RecordingStrategy> strategy = std::make_shared<RecordingStrategy>();
  std::shared_ptr<test_support::FakeMutationCoordinator> coordinator =
      std::make_shared<test_support::FakeMutationCoordinator>();
  host::FixedClock clock{kNow};
  bool retain_decisions = true;
  bool with_coordinator = true;
  test_support::LogCapture logs{"vesk_memory.dedupe.semantic.job"};
};

}  // namespace vesk_memory::dedupe::job_test
