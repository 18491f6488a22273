// The dedupe job's own cost: a whole-store run over instant in-memory collaborators (20,000
// rows in 200 partitions, duplicates in groups of three), next to a bare loop that makes the
// same scanner and client calls. The "job_to_bare_ratio" counter is the job's time over the
// bare loop's: what partitioning, grouping, canonical choice, merging and bookkeeping add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace {

using vesk_core::Chunk;
using Rows = std::vector<Chunk>;
namespace mm = vesk_memory::memory_maintenance;
namespace clients = vesk_memory::clients;

constexpr int kPartitions = 200;
constexpr int kRowsPerPartition = 100;
constexpr int kGroupSize = 3;

std::string row_id(int partition, int index) {
  return "p" + std::to_string(partition) + "-" + std::to_string(index);
}

Chunk stored_row(int partition, int index) {
  const std::string user = "u" + std::to_string(partition);
  return Chunk{.id = row_id(partition, index),
               .content = "fact " + std::to_string(index) + " of " + user,
               .metadata = {{"role", "user"}, {"source", user}, {"target", "agent"}},
               .score = 0.9};
}

// One partition per page, in partition order, as the store scanner delivers them.
class InstantScanner final : public mm::BaseMemoryMaintenanceStoreScanner {
 public:
  InstantScanner() {
    for (int p = 0; p < kPartitions; ++p) {
      Rows page;
      for (int i = 0; i < kRowsPerPartition; ++i) page.push_back(stored_row(p, i));
      _pages.push_back(std::move(page));
    }
  }

  host::Task<Rows> scan_page(mm::ScanPageArgs args) override {
    if (args.page < 1 || args.page > static_cast<int>(_pages.size())) co_return Rows{};
    co_return _pages[static_cast<std::size_t>(args.page) - 1];
  }
  std::string class_name() const override { return "InstantScanner"; }

 private:
  std::vector<Rows> _pages;
};

// A search for the first row of a group finds the group's other two rows; any other search
// finds nothing. Updates and deletes succeed at once.
class InstantClient final : public clients::BaseMemoryClient {
 public:
  InstantClient() {
    for (int p = 0; p < kPartitions; ++p) {
      for (int first = 0; first + kGroupSize <= kRowsPerPartition; first += kGroupSize) {
        Rows twins;
        for (int i = first + 1; i < first + kGroupSize; ++i) twins.push_back(stored_row(p, i));
        _twins.emplace(*stored_row(p, first).content, std::move(twins));
      }
    }
  }

  host::Task<Rows> search(clients::SearchArgs args) override {
    auto found = _twins.find(args.query);
    co_return found == _twins.end() ? Rows{} : found->second;
  }
  host::Task<std::optional<Chunk>> update(clients::UpdateArgs args) override {
    co_return Chunk{.id = std::move(args.memory_id), .content = std::move(args.new_content)};
  }
  host::Task<Rows> delete_(clients::DeleteArgs args) override {
    Rows deleted;
    for (std::string& id : *args.memory_ids) deleted.push_back(Chunk{.id = std::move(id)});
    co_return deleted;
  }
  host::Task<Rows> add(clients::AddArgs) override { co_return Rows{}; }
  host::Task<Rows> list_memories(clients::ListMemoriesArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_by_user_query(clients::DeleteByUserQueryArgs) override { co_return Rows{}; }

 private:
  std::map<std::string, Rows> _twins;
};

// The same calls the job makes, without the job: pages until an empty one, one search per row
// that no group has taken, and an update and a delete per group found.
host::Task<int> bare_calls(mm::BaseMemoryMaintenanceStoreScanner& scanner, clients::BaseMemoryClient& client) {
  int deleted = 0;
  for (int page = 1;; ++page) {
    Rows rows = co_await scanner.scan_page({.page = page, .page_size = 100});
    if (rows.empty()) break;
    for (std::size_t i = 0; i < rows.size(); i += kGroupSize) {
      Rows twins = co_await client.search({.query = *rows[i].content, .top_k = 100});
      if (twins.empty()) continue;
      co_await client.update({.memory_id = rows[i].id, .new_content = "merged"});
      std::vector<std::string> ids;
      for (const Chunk& twin : twins) ids.push_back(twin.id);
      deleted += static_cast<int>((co_await client.delete_({.memory_ids = std::move(ids)})).size());
    }
  }
  co_return deleted;
}

void BM_DedupeJobWholeStore(benchmark::State& state) {
  auto scanner = std::make_shared<InstantScanner>();
  auto client = std::make_shared<InstantClient>();
  vesk_memory::dedupe::SemanticMemoryDedupeJob job({.memory_client = client, .scanner = scanner});
  double job_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    host::EventLoop loop;
    const auto job_start = std::chrono::steady_clock::now();
    auto result = loop.run_until_complete(job.run({.lookback_days = 0}));
    const auto job_end = std::chrono::steady_clock::now();
    const int bare_deleted = loop.run_until_complete(bare_calls(*scanner, *client));
    const auto bare_end = std::chrono::steady_clock::now();
    loop.close();
    if (result.deleted_memories != bare_deleted) state.SkipWithError("the job and the bare loop differ");
    benchmark::DoNotOptimize(result);
    const double run_seconds = std::chrono::duration<double>(job_end - job_start).count();
    job_seconds += run_seconds;
    bare_seconds += std::chrono::duration<double>(bare_end - job_end).count();
    state.SetIterationTime(run_seconds);
  }
  state.counters["rows"] = kPartitions * kRowsPerPartition;
  state.counters["job_to_bare_ratio"] = bare_seconds > 0 ? job_seconds / bare_seconds : 0;
}
BENCHMARK(BM_DedupeJobWholeStore)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
