// Where the engine runs its store reads and embeddings: on the caller's loop when the store or
// the embedder says the work never waits, on a worker thread otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mem0/configs/base.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/surface.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"

namespace mem0 {
namespace {

using namespace test_support::mem0_engine;

// The threads a part of the engine was called on.
class Threads {
 public:
  // Takes the lock because calls can arrive from worker threads as well as the loop. The set keeps
  // one entry per thread, so repeated calls leave no count.
  void note() {
    std::lock_guard lock(_mutex);
    _seen.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> seen() const {
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard lock(_mutex);
    return _seen;
  }

 private:
  mutable std::mutex _mutex;
  std::set<std::thread::id> _seen;
};

// Shared by the seeded row and the embedder, so stored vectors and query vectors come from the
// same function and have the same width, DIMS.
std::vector<float> vector_of(const std::string& text) {
  const auto v = vesk_inference::HashingEMInvoker::embed(text, DIMS);
  return {v.begin(), v.end()};
}

// An in-memory store that notes the calling thread before passing each search, list or get to the
// base class. Inserts are not noted, so seeding a row from the test thread does not count as a
// read.
class RecordingStore : public MemoryVectorStore {
 public:
  explicit RecordingStore(bool reads_on_loop)
      : MemoryVectorStore({.embedding_model_dims = DIMS}), _reads_on_loop(reads_on_loop) {}
  Threads reads;

  // The flag can only withdraw the base class's answer: false forces false, while true still needs
  // MemoryVectorStore itself to say its reads may run on the loop.
  bool reads_on_loop() const noexcept override { return _reads_on_loop && MemoryVectorStore::reads_on_loop(); }
  std::vector<OutputData> search(const VectorSearchArgs& args) override {
    reads.note();
    return MemoryVectorStore::search(args);
  }
  std::vector<OutputData> list(const VectorListArgs& args) override {
    reads.note();
    return MemoryVectorStore::list(args);
  }
  std::optional<OutputData> get(const std::string& vector_id) override {
    reads.note();
    return MemoryVectorStore::get(vector_id);
  }

 private:
  const bool _reads_on_loop;
};

class RecordingEmbedder : public EmbeddingBase {
 public:
  explicit RecordingEmbedder(bool on_loop) : EmbeddingBase(nullptr), _on_loop(on_loop) {}
  Threads calls;

  std::string type_name() const override { return "RecordingEmbedder"; }

  std::vector<float> embed(const std::string& text, const std::optional<std::string>&) override {
    calls.note();
    return vector_of(text);
  }
  // An empty optional means there is no on-loop embedding, which leaves the engine the blocking
  // embed() above.
  std::optional<host::Task<std::vector<float>>> embed_on_loop(std::string text, std::optional<std::string>) override {
    if (!_on_loop) return std::nullopt;
    return embed_here(std::move(text));
  }

 private:
  // The note is taken inside the coroutine body, so it records the thread that runs the work. The
  // text is a by-value parameter, so the coroutine owns it across any suspension.
  host::Task<std::vector<float>> embed_here(std::string text) {
    calls.note();
    co_return vector_of(text);
  }

  const bool _on_loop;
};

struct HandOffCase {
  const char* name;
  bool store_reads_on_loop;
  bool embedder_on_loop;
};

class EngineHandOffs : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(EngineHandOffs, ReadsAndEmbeddingsRunOnTheLoopOnlyWhenTheyNeverWait) {
  const HandOffCase& c = GetParam();
  EngineHarness h;
  const EngineSurface& surface = engine_surface_2x();
  auto store = std::make_shared<RecordingStore>(c.store_reads_on_loop);
  auto embedder = std::make_shared<RecordingEmbedder>(c.embedder_on_loop);
  auto memory = std::make_shared<AsyncMemory>(surface, MemoryConfig::validate(h.config(), surface), store, nullptr,
                                              embedder, std::make_shared<SQLiteManager>(":memory:"));
  // Written straight to the store, so neither recorder holds a thread before the engine's first
  // call.
  store->insert({vector_of("likes green tea")}, {{{"data", "likes green tea"}, {"user_id", "u1"}}}, {"m1"});

  const std::thread::id loop_thread = std::this_thread::get_id();  // run() drives its loop here
  const host::Json found = run(memory->search(host::Value::map(
      {{"query", "green tea"}, {"filters", host::Value::map({{"user_id", "u1"}})}, {"top_k", 5}})));
  const host::Json listed = run(memory->get_all(host::Value::map({{"filters", host::Value::map({{"user_id", "u1"}})}})));
  const host::Json row = run(memory->get("m1"));
  // Runs last because it replaces the text that the get before it is expected to return.
  const host::Json updated = run(memory->update("m1", std::string("likes black tea")));

  // The answers do not depend on where the work ran.
  ASSERT_EQ(found.at("results").size(), 1u);
  EXPECT_EQ(found.at("results")[0].at("id"), "m1");
  EXPECT_EQ(listed.at("results").size(), 1u);
  EXPECT_EQ(row.at("memory"), "likes green tea");
  EXPECT_EQ(updated.at("memory"), "likes black tea");

  const std::set<std::thread::id> reads = store->reads.seen();
  const std::set<std::thread::id> embeds = embedder->calls.seen();
  // An empty set would pass both worker-case checks below without any call having been made.
  ASSERT_FALSE(reads.empty());
  ASSERT_FALSE(embeds.empty());
  // Two checks are needed for mixed sets. With the flag false, {loop, worker} passes this equality
  // check but fails the contains check; with the flag true, equality rejects it.
  EXPECT_EQ(reads == std::set{loop_thread}, c.store_reads_on_loop) << "store reads";
  EXPECT_EQ(reads.contains(loop_thread), c.store_reads_on_loop) << "store reads";
  EXPECT_EQ(embeds == std::set{loop_thread}, c.embedder_on_loop) << "embeddings";
  EXPECT_EQ(embeds.contains(loop_thread), c.embedder_on_loop) << "embeddings";
}

// Covers all four flag combinations, so a store's choice cannot be mistaken for the embedder's.
// The case name becomes the test's suffix, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Roads, EngineHandOffs,
                         ::testing::Values(HandOffCase{"BothOnTheLoop", true, true},
                                           HandOffCase{"StoreOnWorkers", false, true},
                                           HandOffCase{"EmbedderOnWorkers", true, false},
                                           HandOffCase{"BothOnWorkers", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mem0
