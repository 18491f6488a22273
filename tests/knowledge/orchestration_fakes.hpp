// Recording fakes for the knowledge orchestrator's and the hybrid retriever's tests: a memory
// client whose listing answers page by page, an extractor, a knowledge client and a seed
// resolver that record every call and fail when told to.
//
//   auto client = std::make_shared<PagedMemoryClient>();
//   client->pages = {rows_of_page_1, rows_of_page_2};
//   auto graph = std::make_shared<RecordingKnowledgeClient>();
//   graph->fail_deletes_of = {"kg-memory-row:m2"};
//
// For one event loop at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "support/fake_memory_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"

namespace vesk_memory::knowledge::orchestration_testing {

using Rows = std::vector<vesk_core::Chunk>;

// A memory client whose listing answers pages[page - 1] (no rows past the last page), or
// `every_page` for every page when that is set.
class PagedMemoryClient : public test_support::FakeMemoryClient {
 public:
  std::vector<Rows> pages;
  std::optional<Rows> every_page;

  host::Task<Rows> list_memories(clients::ListMemoriesArgs args) override {
    const int page = args.page;
    co_await FakeMemoryClient::list_memories(std::move(args));
    if (every_page) co_return *every_page;
    if (page < 1 || static_cast<std::size_t>(page) > pages.size()) co_return Rows{};
    co_return pages[page - 1];
  }
};

// Extracts one node named after the message text; raises for the source ids in `fail_for`
// (every call) and the next `failures` calls.
class RecordingExtractor : public BaseTextToGraphExtractor {
 public:
  std::vector<ExtractArgs> calls;
  std::set<std::string> fail_for;
  int failures = 0;

  host::Task<ExtractedGraphPayload> extract(ExtractArgs args) override {
    calls.push_back(args);
    if ((args.source_id && fail_for.contains(*args.source_id)) || failures > 0) {
      if (failures > 0) --failures;
      throw host::ValueError("extraction failed");
    }
    ExtractedGraphPayload payload;
    const std::string text =
        args.messages.empty() ? "" : std::get<std::string>(args.messages.front().contents.front());
    payload.nodes.push_back({.id = text, .type = "entity"});
    payload.facts.push_back(text);
    co_return payload;
  }
};

class RecordingKnowledgeClient : public BaseKnowledgeClient {
 public:
  std::vector<GraphContribution> upserts;
  std::vector<GraphContribution> replaces;
  std::vector<KnowledgeDeleteTarget> deletes;
  std::vector<TraverseArgs> traversals;
  // Every operation in call order: "upsert:<source>", "replace:<source>", "delete:<source>".
  std::vector<std::string> calls;

  std::set<std::string> fail_upserts_of;   // by source id
  std::set<std::string> fail_deletes_of;   // by source id
  // Answers of successive replace calls (true: succeed, false: raise); succeed when empty.
  std::deque<bool> replace_outcomes;
  // Answers of successive delete calls, the same way, before fail_deletes_of is read.
  std::deque<bool> delete_outcomes;
  std::vector<KnowledgeFact> facts;
  std::exception_ptr traverse_error;

  // When set, every replace waits for it after being recorded; `replaces_waiting` counts them.
  host::Event* replace_gate = nullptr;
  std::size_t replaces_waiting = 0;
  std::size_t replaces_wanted = 0;
  host::Event replaces_arrived;

  host::Task<void> upsert_contribution(GraphContribution contribution) override {
    calls.push_back("upsert:" + contribution.source_id);
    upserts.push_back(contribution);
    if (fail_upserts_of.contains(contribution.source_id)) throw host::RuntimeError("graph store down");
    co_return;
  }

  host::Task<void> replace_contribution(GraphContribution contribution) override {
    calls.push_back("replace:" + contribution.source_id);
    replaces.push_back(contribution);
    if (replace_gate != nullptr) {
      ++replaces_waiting;
      if (replaces_waiting >= replaces_wanted) replaces_arrived.set();
      co_await replace_gate->wait();
    }
    if (!replace_outcomes.empty()) {
      const bool ok = replace_outcomes.front();
      replace_outcomes.pop_front();
      if (!ok) throw host::RuntimeError("graph store down");
    }
  }

  host::Task<void> delete_contribution(KnowledgeDeleteTarget target) override {
    calls.push_back("delete:" + target.source_id);
    deletes.push_back(target);
    if (!delete_outcomes.empty()) {
      const bool ok = delete_outcomes.front();
      delete_outcomes.pop_front();
      if (!ok) throw host::RuntimeError("graph store down");
      co_return;
    }
    if (fail_deletes_of.contains(target.source_id)) throw host::RuntimeError("graph store down");
  }

  host::Task<std::vector<KnowledgeFact>> traverse(TraverseArgs args) override {
    calls.push_back("traverse");
    traversals.push_back(args);
    if (traverse_error) std::rethrow_exception(traverse_error);
    co_return facts;
  }
};

class RecordingSeedResolver : public BaseKnowledgeSeedResolver {
 public:
  std::vector<ResolveArgs> calls;
  std::vector<KnowledgeSeed> seeds = {{.node_properties = {{"name", "Ana"}}, .seed_text = "Ana"}};
  std::exception_ptr error;

  host::Task<std::vector<KnowledgeSeed>> resolve(ResolveArgs args) override {
    calls.push_back(args);
    if (error) std::rethrow_exception(error);
    co_return seeds;
  }
};

// A stored row as the memory layer returns it.
inline vesk_core::Chunk row(std::string id, std::optional<std::string> content = "Ana works at Acme",
                            host::Json metadata = host::Json::object(), std::optional<double> score = std::nullopt) {
  return {.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata), .score = score};
}

// The ids of `rows`, in order.
inline std::vector<std::string> ids_of(const Rows& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace vesk_memory::knowledge::orchestration_testing
