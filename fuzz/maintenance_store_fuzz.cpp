// The maintenance store reading Elasticsearch's answers: the fuzzer's bytes are an answer
// script (support/answer_script.hpp) whose operation line picks what the scanner does.
//
//   scan | count | delete_candidates | get_memories | persist_retries | load_retries |
//   resolve_retries | lease
//
// scan reads three pages of one scan; lease acquires, renews and releases one lease. A new
// scanner serves each input, so no scan state passes from one input to the next.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "host/clock.hpp"
#include "host/time.hpp"
#include "support/answer_script.hpp"
#include "support/guard.hpp"
#include "support/scripted_target.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace {

using host::Json;
using vesk_memory::memory_maintenance::ElasticsearchMemoryMaintenanceScanner;
using Scanner = ElasticsearchMemoryMaintenanceScanner;

// Maps each operation name to a coroutine that makes one kind of call on a maintenance scanner.
// For each chosen operation, run builds a scanner, awaits the coroutine and closes the scanner,
// while run_scripted_operation is given the table and the callback that starts run on an event
// loop. The clock and the cutoffs are fixed instants, so they do not vary between runs of the same
// input. instant dereferences the parse result directly, so it may be given only text that parses.
host::UtcTime instant(const char* text) { return host::parse_iso8601(text)->to_utc(); }

const host::FixedClock& clock() {
  // The scanner receives a pointer to this clock, and static storage keeps that pointer valid for
  // every scanner built later.
  static const host::FixedClock fixed(instant("2025-06-01T12:00:00Z"));
  return fixed;
}

// The rows differ only in id and updated_at, the two things the operations below need to vary.
vesk_core::Chunk row(const char* id, const char* updated_at) {
  return {.id = id,
          .content = "likes tea",
          .metadata = {{"data", "likes tea"}, {"role", "user"}, {"source", "u1"}, {"target", "a1"},
                       {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", updated_at}},
          .score = 1.0};
}

using Operation = std::function<host::Task<void>(Scanner&)>;

// The lambdas capture nothing, which matters for coroutines: captures would live in the lambda
// object and not in the coroutine frame. std::less<> allows lookup by a string view without
// building a std::string.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"scan",
       [](Scanner& s) -> host::Task<void> {
         // Pages count from 1 and go through the same scanner, so a later page can build on the
         // one before. An empty page ends the loop early; an empty first page means a single
         // scan_page call.
         for (int page = 1; page <= 3; ++page) {
           if ((co_await s.scan_page({.page = page, .page_size = 2})).empty()) break;
         }
       }},
      {"count",
       [](Scanner& s) -> host::Task<void> {
         co_await s.count_partition_sizes({.lookback_since = instant("2025-01-01T00:00:00Z")});
       }},
      {"delete_candidates",
       [](Scanner& s) -> host::Task<void> {
         // Both rows were last updated in early 2024, before the cutoff of 2025-01-01, so by their
         // dates they are old enough to be deleted.
         co_await s.delete_retention_candidates({row("m1", "2024-01-01T00:00:00Z"), row("m2", "2024-02-01T00:00:00Z")},
                                                instant("2025-01-01T00:00:00Z"));
       }},
      {"get_memories", [](Scanner& s) -> host::Task<void> { co_await s.get_memories({"m1", "m2"}); }},
      {"persist_retries",
       [](Scanner& s) -> host::Task<void> {
         // One failed update and one failed delete, so both lists of the request are filled.
         co_await s.persist_maintenance_mutation_failures(
             {.failed_updated_memories = {row("m1", "2025-01-01T00:00:00Z")},
              .failed_deleted_memories = {row("m2", "2025-01-01T00:00:00Z")}});
       }},
      {"load_retries", [](Scanner& s) -> host::Task<void> { co_await s.load_maintenance_mutation_retries(5); }},
      {"resolve_retries",
       [](Scanner& s) -> host::Task<void> { co_await s.resolve_maintenance_mutation_retries({"r1", "r2"}); }},
      {"lease",
       [](Scanner& s) -> host::Task<void> {
         auto lease = s.create_maintenance_lease("memory-maintenance:fuzz");
         // Renewal is tried only on a lease that was acquired. The release below runs in both
         // cases, so releasing after a refused acquire is exercised too.
         if (co_await lease->acquire()) co_await lease->renew();
         co_await lease->release();
       }},
  };
  return table;
}

// Takes the operation by value so that the coroutine frame keeps its own copy. The scanner lives
// in the same frame and so outlasts the operation that borrows it.
host::Task<void> run(Operation operation) {
  Scanner scanner({.vector_store = host::Value::map({{"provider", "elasticsearch"},
                                                      {"config", host::Value::map({{"collection_name", "memories"},
                                                                                   {"host", "127.0.0.1"},
                                                                                   {"port", 9200}})}}),
                   .clock = &clock()});
  co_await operation(scanner);
  // Closing is awaited, so it has to happen while the loop still runs and before the scanner is
  // destroyed.
  co_await scanner.close();
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The callback turns the coroutine into a plain blocking call: the loop runs the operation to
  // its end before control returns to the fuzzer.
  return vesk_fuzz::run_scripted_operation(data, size, operations(),
                                           [](const auto& operation) { vesk_fuzz::run_on_loop(run(operation)); });
}
