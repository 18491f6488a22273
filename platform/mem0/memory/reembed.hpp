// Moving a store's memories to another embedder. Every row of the source store is written
// into the store of `target` (an engine built with the new embedder over another collection,
// index or file) under its own id, its payload as stored (text, owners, metadata, creation and
// update times) and its text embedded by `target`'s embedder. A memory's history is kept in the
// engine's history file by its id: it stays the memory's when `target` keeps the source's
// history file. History rows the source store still owes its history (a process killed after
// a write) reach it first.
//
//   ReembedReport report = co_await reembed_rows(old_store, new_engine);
//   // report.copied + report.already_present + report.not_moved.size() == report.total
//
// A row the target holds already (an earlier run's) is left as it is, so a run stopped anywhere
// (a kill, a failure) is run again and goes on from where it stood. The source is only read: run
// it while no manager writes the source, then configure the managers with the target.
// Errors: host::ValueError when either store cannot take part (no cursor over the source's
// rows; a target that cannot put rows back under their ids), when both are one store, or when a
// row holds no text to embed (named by id: nothing is skipped); the embedder's and the stores'
// errors unchanged. What was copied before an error stays copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"

namespace mem0 {

class AsyncMemory;
class VectorStoreBase;

// A run moves the rows the target lacks; a second run after a stop goes on from there. What a
// run never carries is a change made in the source to a row already moved (an update, a delete):
// the target keeps the row as the first run moved it. So no manager may write the source while
// rows move (the store's move keeps them out: memory_maintenance/store/reembed.hpp).
struct ReembedReport {
  std::int64_t copied = 0;           // written by this run
  std::int64_t already_present = 0;  // found in the target, written by an earlier run
  std::int64_t total = 0;            // rows of the source read, those the open set aside included
  // Rows the source's open set aside (a damaged vector, say) that hold no text to embed, so they
  // stay behind: "<id>: <fault>" each. Counted in total. A set-aside row whose text is intact is
  // moved, its vector made anew.
  std::vector<std::string> not_moved;

  bool operator==(const ReembedReport&) const = default;
};

// Rows read from the source at a time.
inline constexpr std::size_t DEFAULT_REEMBED_BATCH_SIZE = 100;

// Told the report so far after each batch; what it throws stops the run (a test's kill).
using ReembedObserver = std::function<void(const ReembedReport& so_far)>;

host::Task<ReembedReport> reembed_rows(std::shared_ptr<VectorStoreBase> source, std::shared_ptr<AsyncMemory> target,
                                       ReembedObserver observer = {},
                                       std::size_t batch_size = DEFAULT_REEMBED_BATCH_SIZE);

}  // namespace mem0
