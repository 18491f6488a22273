// ProxiedRoad: an owner road that speaks HTTP, with a FaultProxy in front of its service and a
// manager whose requests pass through it; and what a fresh manager, not through the proxy,
// lists afterwards.
//
//   test_support::ProxiedRoad road(test_support::OwnerRoadKind::http_self_hosted);
//   road.proxy.add_rule({.method = "POST", .path = "/memories", .times = test_support::FaultRule::ALWAYS});
//   test_support::WriteOutcome outcome = test_support::ends_within(limit, [&] {
//     return test_support::outcome_of(add_named(*road.manager, args));
//   });
//   std::map<std::string, std::string> now = road.stored("alice", "concierge");   // id -> text
//
// A write's outcome is what the caller can tell from it: the ids the answer names, or the
// MemoryWriteUnconfirmedError it raised, or another error.
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_host.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace test_support {

// The operation limit these tests set (OPERATION_TIMEOUT_SEC, and TIMEOUT_SEC for each request),
// and the bound on a call's end: far above the limit, never a measure of speed, and (unscaled)
// below the 10 s one request may wait on the Elasticsearch road, so a call that only its
// request's own timeout ends fails. Both widen together by time_scale() on a slow build or a busy
// machine, where 2 s is too short for the work a road does before its fault; the limit stays
// below that 10 s, so a write held past it still ends at the limit (unconfirmed), never at its
// request's own timeout.
inline const int OPERATION_LIMIT_SEC = scaled_operation_limit_sec(2);
inline const std::chrono::seconds ENDS_WITHIN = scaled(std::chrono::seconds(2 + 5));

class ShortOperationLimits : public ScopedEnv {
 public:
  ShortOperationLimits()
      : ScopedEnv{{"OPERATION_TIMEOUT_SEC", std::to_string(OPERATION_LIMIT_SEC)},
                  {"TIMEOUT_SEC", std::to_string(OPERATION_LIMIT_SEC)}} {}
};

// The roads that speak HTTP, for test parameters.
inline constexpr OwnerRoadCase HTTP_OWNER_ROADS[] = {
    {"EngineElasticsearch", OwnerRoadKind::engine_elasticsearch},
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
};

struct WriteOutcome {
  enum class Kind {
    answered,     // an answer naming `named` (perhaps nothing)
    unconfirmed,  // MemoryWriteUnconfirmedError: the write may have been applied
    raised,       // any other error: the write failed
    unended,      // the call did not end within its deadline
  };
  Kind kind = Kind::answered;
  std::set<std::string> named;
  std::string error;  // what was raised
  // MemoryWriteUnconfirmedError's ids: the writes known to stand, and those that may have.
  std::set<std::string> applied;
  std::set<std::string> unconfirmed;

  bool answered_nothing() const { return kind == Kind::raised || (kind == Kind::answered && named.empty()); }
};

inline void PrintTo(const WriteOutcome& outcome, std::ostream* out) {
  static constexpr const char* KINDS[] = {"answered", "unconfirmed", "raised", "unended"};
  *out << KINDS[static_cast<int>(outcome.kind)] << " " << ::testing::PrintToString(outcome.named);
  if (!outcome.error.empty()) *out << " (" << outcome.error << ")";
}

// The outcome of a write whose task answers the ids it names.
inline host::Task<WriteOutcome> outcome_of(host::Task<std::set<std::string>> write) {
  WriteOutcome outcome;
  try {
    outcome.named = co_await std::move(write);
  } catch (const vesk_memory::MemoryWriteUnconfirmedError& error) {
    outcome = {.kind = WriteOutcome::Kind::unconfirmed, .error = error.message()};
    const auto ids_of = [&error](const char* key) {
      std::set<std::string> ids;
      for (const host::Json& id : error.debug_info().value(key, host::Json::array())) ids.insert(id.get<std::string>());
      return ids;
    };
    outcome.applied = ids_of("applied");
    outcome.unconfirmed = ids_of("unconfirmed");
  } catch (const std::exception& error) {
    outcome = {.kind = WriteOutcome::Kind::raised, .error = error.what()};
  }
  co_return outcome;
}

// Runs `write` (a task of outcome_of) on a loop of its own thread and waits at most `deadline`
// for its end: never a measure of speed, a bound far above what the write may take. A write
// that has not ended fails the test, and is then waited for.
inline WriteOutcome ends_within(std::chrono::seconds deadline, std::function<host::Task<WriteOutcome>()> write) {
  std::future<WriteOutcome> outcome = std::async(std::launch::async, [&] { return run_task(write()); });
  if (outcome.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not end within " << deadline.count() << " s";
    return {.kind = WriteOutcome::Kind::unended, .named = outcome.get().named};
  }
  return outcome.get();
}

class ProxiedRoad {
 public:
  explicit ProxiedRoad(OwnerRoadKind kind) : road(kind), proxy(road.service_url()), _kind(kind) {
    if (kind == OwnerRoadKind::http_hosted_platform) _aimed.emplace(proxy.base_url());
    manager = std::make_unique<vesk_memory::MemoryManager>(road.options_via(proxy.base_url()));
  }

  // A manager of the road's service itself, not through the proxy and with the default limits
  // whatever the test set (a seeding add of many memories takes its time); `use` gets it.
  template <class F>
  auto direct(F use) {
    ScopedEnv limits{{"OPERATION_TIMEOUT_SEC", std::nullopt}, {"TIMEOUT_SEC", "10"}};
    ScopedPlatformHost aimed(road.platform.base_url());
    vesk_memory::MemoryManager fresh(road.options());
    return use(fresh);
  }

  // The owner's memories as a fresh manager lists them, id -> text, every page of the listing.
  // Its client is asked itself, so a failed listing raises rather than reads as an empty store.
  std::map<std::string, std::string> stored(const std::string& user_id, const std::string& agent_id) {
    constexpr std::int64_t PAGE_SIZE = 1000;
    // The platform stand-in answers every owner's rows (it filters nothing, and the client keeps
    // the owner's): an owner's rows may sit on any page of the whole store, so all are read.
    const std::optional<std::size_t> platform_rows =
        _kind == OwnerRoadKind::http_hosted_platform ? std::optional(road.platform.rows().size()) : std::nullopt;
    return direct([&](vesk_memory::MemoryManager& fresh) {
      std::map<std::string, std::string> rows;
      for (std::int64_t page = 1;; ++page) {
        vesk_memory::clients::ListMemoriesArgs args{
            .user_id = user_id, .agent_id = agent_id, .page = page, .page_size = PAGE_SIZE};
        const std::vector<vesk_core::Chunk> listed = run_task(fresh.memory_client()->list_memories(std::move(args)));
        for (const vesk_core::Chunk& row : listed) rows[row.id] = row.content.value_or("");
        const bool last = platform_rows ? static_cast<std::size_t>(page * PAGE_SIZE) >= *platform_rows
                                        : listed.size() < static_cast<std::size_t>(PAGE_SIZE);
        if (last) return rows;
      }
    });
  }

  OwnerRoad road;
  FaultProxy proxy;

 private:
  OwnerRoadKind _kind;
  // The platform's client takes its address from the process while the manager makes it.
  std::optional<ScopedPlatformHost> _aimed;

 public:
  std::unique_ptr<vesk_memory::MemoryManager> manager;
};

}  // namespace test_support
