// FakeMemoryClient: a scriptable BaseMemoryClient that records every call, and the touches of
// the retrieval-time hook.
//
//   auto client = std::make_shared<test_support::FakeMemoryClient>();
//   client->answers["search"] = {{.id = "m1", .metadata = {{"role", "user"}}}};
//   client->errors["add"] = std::make_exception_ptr(host::ValueError("boom"));
//   client->touches_wanted = 1;
//   ... run the code under test ...
//   co_await host::wait_for(client->touches_arrived.wait(), std::chrono::seconds(10));
//   EXPECT_EQ(client->touches[0].memory_ids, std::vector<std::string>{"m1"});
//
// Operations answer from `answers` (by operation name; no rows by default) or raise the error
// set in `errors`; update answers `updated`. Header-only: the support library does not link
// the memory library.
// NOTE: for one event loop at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"

namespace test_support {

class FakeMemoryClient : public vesk_memory::clients::BaseMemoryClient {
 public:
  using Rows = std::vector<vesk_core::Chunk>;

  struct Touch {
    std::vector<std::string> memory_ids;
    std::string retrieved_at;
  };

  // ---- Script ------------------------------------------------------------------------------

  // Rows by operation name: "add", "search", "list_memories", "delete", "delete_by_user_query".
  std::map<std::string, Rows> answers;
  // An error by operation name ("update" included); raised by every call of that operation.
  std::map<std::string, std::exception_ptr> errors;
  std::optional<vesk_core::Chunk> updated;
  // Handed out by get_retrieval_reranker_awaitable_runner().
  std::shared_ptr<vesk_memory::clients::AwaitableRunner> runner;

  // Each touch raises the next queued error, if any.
  std::deque<std::exception_ptr> touch_errors;
  // When set, every touch waits for it (after it is recorded and touch_started is set).
  host::Event* touch_gate = nullptr;
  // Set once `touches` holds at least `touches_wanted` entries.
  std::size_t touches_wanted = 1;
  host::Event touches_arrived;
  // Set when a touch begins.
  host::Event touch_started;

  // ---- What happened -----------------------------------------------------------------------

  std::vector<std::string> calls;  // operation names, in call order
  std::vector<vesk_memory::clients::AddArgs> adds;
  std::vector<vesk_memory::clients::SearchArgs> searches;
  std::vector<vesk_memory::clients::ListMemoriesArgs> listings;
  std::vector<vesk_memory::clients::DeleteArgs> deletes;
  std::vector<vesk_memory::clients::DeleteByUserQueryArgs> query_deletes;
  std::vector<vesk_memory::clients::UpdateArgs> updates;
  std::vector<Touch> touches;

  // ---- The interface -------------------------------------------------------------------------

  std::shared_ptr<vesk_memory::clients::AwaitableRunner> get_retrieval_reranker_awaitable_runner()
      override {
    return runner;
  }

  host::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                      std::string retrieved_at) override {
    touches.push_back({std::move(memory_ids), std::move(retrieved_at)});
    touch_started.set();
    if (touches.size() >= touches_wanted) touches_arrived.set();
    if (touch_gate != nullptr) co_await touch_gate->wait();
    if (!touch_errors.empty()) {
      std::exception_ptr error = touch_errors.front();
      touch_errors.pop_front();
      std::rethrow_exception(error);
    }
  }

  host::Task<Rows> add(vesk_memory::clients::AddArgs args) override {
    co_return record(adds, std::move(args), "add");
  }
  host::Task<Rows> search(vesk_memory::clients::SearchArgs args) override {
    co_return record(searches, std::move(args), "search");
  }
  host::Task<Rows> list_memories(vesk_memory::clients::ListMemoriesArgs args) override {
    co_return record(listings, std::move(args), "list_memories");
  }
  host::Task<Rows> delete_(vesk_memory::clients::DeleteArgs args) override {
    co_return record(deletes, std::move(args), "delete");
  }
  host::Task<Rows> delete_by_user_query(vesk_memory::clients::DeleteByUserQueryArgs args) override {
    co_return record(query_deletes, std::move(args), "delete_by_user_query");
  }
  host::Task<std::optional<vesk_core::Chunk>> update(vesk_memory::clients::UpdateArgs args) override {
    updates.push_back(std::move(args));
    calls.push_back("update");
    raise_if_scripted("update");
    co_return updated;
  }

 private:
  // Keeps the call's arguments in `log`, then answers as scripted for `operation`.
  template <class Args>
  Rows record(std::vector<Args>& log, Args args, const std::string& operation) {
    log.push_back(std::move(args));
    calls.push_back(operation);
    raise_if_scripted(operation);
    auto found = answers.find(operation);
    return found == answers.end() ? Rows{} : found->second;
  }
  void raise_if_scripted(const std::string& operation) {
    auto found = errors.find(operation);
    if (found != errors.end() && found->second) std::rethrow_exception(found->second);
  }
};

}  // namespace test_support
