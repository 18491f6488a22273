// The child of the history outbox kill test (history_outbox_kill_test.cpp): writes a store file
// and its history as the engine does (the rows carried into the store's transaction, then
// moved), and kills itself with SIGKILL at the point it is told.
//
//   history_outbox_writer <store> <history> add <adders> <kill_at> <phase>
//   history_outbox_writer <store> <history> delete <owner> <kill_at> <phase>
//
// "add": <adders> threads each add memories "a<pid>-<thread>-<n>" of owner "adders", one insert
// each.
// "delete": deletes every memory of <owner> in one bulk delete. <phase>: where the kill lands,
// counted in writes of the whole process: "commit" inside the <kill_at>-th store transaction,
// before its commit; "stored" after that write's store commit, before its history; "moved"
// after its history. A child not killed by then exits 3.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace {

std::atomic<long> writes{0};

void kill_self() { kill(getpid(), SIGKILL); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string store_path = argv[1];
  const std::string history_path = argv[2];
  const std::string mode = argv[3];
  const std::string argument = argv[4];
  const long kill_at = std::atol(argv[5]);
  const std::string phase = argv[6];

  auto store = std::make_shared<mem0::MemoryVectorStore>(
      mem0::MemoryVectorStore::Options{.embedding_model_dims = 4, .path = store_path});
  auto db = std::make_shared<mem0::SQLiteManager>(history_path);
  mem0::HistoryJournal journal(store, db);
  journal.replay();

  // The number of the write that reaches the store's transaction: counted as it commits.
  auto in_commit = [&](const std::vector<std::string>&, std::size_t) {
    if (phase == "commit" && ++writes >= kill_at) kill_self();
  };
  mem0::MemoryVectorStore::set_insert_commit_hook(in_commit);
  mem0::MemoryVectorStore::set_bulk_delete_hook([&](const std::vector<std::string>& ids) { in_commit(ids, 1); });
  std::atomic<long> stored{0};
  std::atomic<long> moved{0};
  auto write = [&](const std::vector<mem0::HistoryRecord>& rows, auto&& store_write) {
    journal.carrying(rows, store_write);
    if (phase == "stored" && ++stored >= kill_at) kill_self();
    journal.write(rows);
    if (phase == "moved" && ++moved >= kill_at) kill_self();
  };

  if (mode == "add") {
    std::vector<std::thread> adders;
    for (int t = 0; t < std::atoi(argument.c_str()); ++t) {
      adders.emplace_back([&, t] {
        for (int n = 0;; ++n) {
          const std::string id = "a" + std::to_string(getpid()) + "-" + std::to_string(t) + "-" + std::to_string(n);
          const std::vector<std::string> ids{id};
          const std::vector<host::Json> payloads{{{"data", "fact " + id}, {"user_id", "adders"}}};
          const std::vector<std::vector<float>> vectors{{1.0f, static_cast<float>(t), static_cast<float>(n), 1.0f}};
          const std::vector<mem0::HistoryRecord> rows{
              mem0::SQLiteManager::history_row(id, std::nullopt, "fact " + id, "ADD")};
          write(rows, [&] { store->insert(vectors, payloads, ids); });
        }
      });
    }
    for (std::thread& adder : adders) adder.join();
  } else {
    std::vector<std::string> ids;
    std::vector<mem0::HistoryRecord> rows;
    for (const mem0::OutputData& row : store->list({.filters = {{"user_id", argument}}, .limit = 1'000'000})) {
      ids.push_back(row.id);
      rows.push_back(mem0::SQLiteManager::history_row(row.id, row.payload->at("data").get<std::string>(),
                                                      std::nullopt, "DELETE", {.is_deleted = 1}));
    }
    write(rows, [&] { store->delete_many(ids); });
  }
  return 3;
}
