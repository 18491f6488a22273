// vesk_consumer: two memories added and searched on the embedded default (the in-process
// engine with its SQLite-file vector store, the local hashing embedder, no language model).
//
//   vesk_consumer <data dir>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/builder/builder.hpp"
#include "vesk_memory/vesk_memory.hpp"

namespace {

// Stores two messages for one user, searches for one of them and reports through the exit status
// whether anything came back. main registers a vector store, an embedder and a history file with
// the builder, creates the manager from the built configuration and drives run to its end on an
// event loop. DIMS sets both the vector width given to the store and the width the embedder
// produces, so the two stay equal.
constexpr int DIMS = 128;

// The coroutine holds the manager by reference, so the manager has to outlive the run.
host::Task<int> run(vesk_memory::MemoryManager& manager) {
  using vesk_inference::Message;
  const auto added = co_await manager.add({.user_id = "alice",
                                           .agent_id = "consumer",
                                           .messages = std::vector<Message>{Message::user("I drink green tea every morning."),
                                                                            Message::user("I play chess on Sundays.")},
                                           .infer = false});
  std::cout << "added " << added.size() << "\n";
  // The user and agent are the same as in the add above, so the search looks in the scope that was
  // just filled. With top_k at 1, one matching row is enough.
  const auto found = co_await manager.search(
      {.query = "green tea", .user_id = "alice", .agent_id = "consumer", .threshold = 0.0, .top_k = 1});
  for (const auto& row : found) std::cout << "found: " << row.content.value_or("") << "\n";
  // Closing is itself awaited, so it has to happen here, while the loop is still running, and not
  // in main after loop.close().
  co_await manager.aclose();
  // An empty result becomes exit status 1, which lets a script tell a failed search from a working
  // one.
  co_return found.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vesk_consumer <data dir>\n";
    return 2;
  }
  try {
    const std::filesystem::path data_dir = argv[1];
    // SQLite creates a missing database file but not a missing directory, so this comes before
    // anything opens the two files. A directory that already exists is accepted.
    std::filesystem::create_directories(data_dir);
    vesk_memory::builder::MemoryManagerConfigBuilder builder;
    builder.memory_store.register_("memory", host::Value::Map{{"collection_name", "consumer"},
                                                             {"embedding_model_dims", DIMS},
                                                             {"path", (data_dir / "memories.db").string()}});
    builder.embedding.register_(
        std::make_shared<vesk_inference::HashingEMInvoker>(vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
        {.embedding_dims = DIMS});
    builder.llm.no_model();  // no language model: adds store the messages as given
    builder.conversation_store_path((data_dir / "history.db").string());

    vesk_memory::MemoryManager manager({.config = builder.build()});
    host::EventLoop loop;
    const int status = loop.run_until_complete(run(manager));
    loop.close();
    return status;
  } catch (const host::Exception& error) {
    std::cerr << "vesk_consumer: " << error.class_name() << ": " << error.message() << "\n";
    return 1;
  }
}
