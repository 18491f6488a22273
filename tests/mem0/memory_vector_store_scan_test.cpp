// Large scans of the "memory" store: a search shared by several threads answers exactly what one
// thread answers (the same rows, scores and order of ties), and a listing by owner, read from the
// owner index, answers what a check of every row answers, through every kind of write and a
// reopen of the file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/engine_config.hpp"
#include "support/mem0_engine.hpp"
#include "support/settle.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

// Wide rows: a few thousand of them reach the size a search shares among threads.
constexpr std::size_t SCAN_TEST_DIMS = 1024;
const std::size_t SCAN_TEST_CROSSOVER_ROWS = MemoryVectorStore::PARALLEL_SCAN_MIN_FLOATS / SCAN_TEST_DIMS;

// One of a handful of directions, so many rows score exactly alike and ties decide the order.
std::vector<float> scan_test_vector(std::size_t shape, float scale) {
  std::vector<float> v(SCAN_TEST_DIMS, 0.0f);
  for (std::size_t i = 0; i < SCAN_TEST_DIMS; ++i) v[i] = static_cast<float>((i * (shape + 3)) % 7) - 3.0f;
  for (float& x : v) x *= scale;  // the store normalises: the same direction, the same score
  return v;
}

struct ScannedHit {
  std::string id;
  double score;
  bool operator==(const ScannedHit&) const = default;
};

std::vector<ScannedHit> scanned_hits(const std::vector<OutputData>& rows) {
  std::vector<ScannedHit> hits;
  for (const OutputData& row : rows) hits.push_back({row.id, *row.score});
  return hits;
}

// Fills both stores alike: owners in runs of uneven length, so an owner's rows fall across the
// parts of a shared scan; directions repeat every few rows.
void fill_scan_stores(std::size_t rows, std::vector<MemoryVectorStore*> stores) {
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (std::size_t row = 0; row < rows; ++row) {
    vectors.push_back(scan_test_vector(row % 5, 1.0f + static_cast<float>(row % 3)));
    const std::string owner = (row / 37) % 3 == 0 ? "u1" : "u2";
    payloads.push_back({{"user_id", owner}, {"topic", row % 4 == 0 ? "tea" : "other"}, {"data", std::to_string(row)}});
    ids.push_back("r" + std::to_string(row));
  }
  for (MemoryVectorStore* store : stores) store->insert(vectors, payloads, ids);
}

std::size_t scan_threads_running() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vesk-store-scan") ++count;
  }
  closedir(tasks);
  return count;
}

TEST(MemoryVectorStoreScan, ASharedSearchAnswersExactlyAsOneThreadAroundTheCrossover) {
  const std::vector<host::Json> filters = {
      host::Json::object(),
      {{"user_id", "u1"}},
      {{"user_id", "u2"}, {"topic", "tea"}},
      {{"user_id", "nobody"}},
  };
  for (const std::size_t rows : {SCAN_TEST_CROSSOVER_ROWS - 1, SCAN_TEST_CROSSOVER_ROWS, SCAN_TEST_CROSSOVER_ROWS + 1,
                                 SCAN_TEST_CROSSOVER_ROWS + 77}) {
    MemoryVectorStore alone({.search_threads = 1});
    MemoryVectorStore shared({.search_threads = 4});
    MemoryVectorStore odd({.search_threads = 3});
    fill_scan_stores(rows, {&alone, &shared, &odd});
    for (const host::Json& filter : filters) {
      for (const std::int64_t k : {1, 10, 200, 5000}) {
        for (const std::size_t shape : {0, 2}) {
          SCOPED_TRACE("rows " + std::to_string(rows) + ", k " + std::to_string(k) + ", filter " + filter.dump());
          const VectorSearchArgs args{.vectors = scan_test_vector(shape, 1.0f), .filters = filter, .top_k = k};
          // A search of another query first: a row a shared scan failed to score would keep
          // that query's score from this thread's reused scratch, not the right one.
          const VectorSearchArgs other{.vectors = scan_test_vector(shape + 1, 1.0f), .top_k = 1};
          alone.search(other);
          const std::vector<ScannedHit> from_shared = scanned_hits(shared.search(args));
          alone.search(other);
          const std::vector<ScannedHit> from_odd = scanned_hits(odd.search(args));
          const std::vector<ScannedHit> expected = scanned_hits(alone.search(args));
          EXPECT_EQ(from_shared, expected);
          EXPECT_EQ(from_odd, expected);
          if (filter.empty() && k == 5000) EXPECT_EQ(expected.size(), std::min<std::size_t>(rows, 5000));
        }
      }
    }
  }
}

// Small stores with the sharing forced on: parts of a few rows, so ties fall across part edges,
// a page is larger than a part, owner filters leave whole parts without a row, and a filter on
// the payload refuses most of the first batch (the ranking goes on past the merged parts).
TEST(MemoryVectorStoreScan, ASearchSharedInSmallPartsAnswersExactlyAsOneThread) {
  const std::vector<host::Json> filters = {
      host::Json::object(),
      {{"user_id", "u1"}},
      {{"user_id", "u2"}, {"topic", "tea"}},
      {{"topic", "tea"}},
      {{"user_id", "nobody"}},
  };
  for (const std::size_t rows : {1u, 15u, 17u, 100u, 333u}) {
    MemoryVectorStore alone({.search_threads = 1});
    std::vector<std::unique_ptr<MemoryVectorStore>> shared;
    for (const unsigned threads : {2u, 3u, 4u, 8u}) {
      shared.push_back(std::make_unique<MemoryVectorStore>(
          MemoryVectorStore::Options{.search_threads = threads, .parallel_scan_min_floats = 0}));
    }
    std::vector<MemoryVectorStore*> stores{&alone};
    for (const auto& store : shared) stores.push_back(store.get());
    fill_scan_stores(rows, stores);
    for (const host::Json& filter : filters) {
      for (const std::int64_t k : {1, 3, 40, 1000}) {
        for (const std::size_t shape : {0, 3}) {
          const VectorSearchArgs args{.vectors = scan_test_vector(shape, 1.0f), .filters = filter, .top_k = k};
          const std::vector<ScannedHit> expected = scanned_hits(alone.search(args));
          for (const auto& store : shared) {
            SCOPED_TRACE("rows " + std::to_string(rows) + ", threads " + std::to_string(store->search_threads()) +
                         ", k " + std::to_string(k) + ", filter " + filter.dump());
            EXPECT_EQ(scanned_hits(store->search(args)), expected);
          }
        }
      }
    }
  }
}

// The count of scan threads once it reaches `expected`, or what it is when the deadline passes:
// a worker names itself after it starts, so it may show a moment after the search returned.
std::size_t scan_threads_reaching(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
  std::size_t running = scan_threads_running();
  while (running != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    running = scan_threads_running();
  }
  return running;
}

TEST(MemoryVectorStoreScan, ScanThreadsStartWithTheFirstLargeSearchAndStopWithTheStore) {
  const std::size_t before = scan_threads_running();
  {
    MemoryVectorStore store({.search_threads = 3});
    fill_scan_stores(SCAN_TEST_CROSSOVER_ROWS - 1, {&store});
    store.search({.vectors = scan_test_vector(1, 1.0f), .top_k = 3});
    EXPECT_EQ(scan_threads_running(), before);  // a small matrix is scanned on the caller alone
    store.insert({scan_test_vector(1, 1.0f)}, {{{"user_id", "u1"}}}, {"last"});
    store.search({.vectors = scan_test_vector(1, 1.0f), .top_k = 3});
    EXPECT_EQ(scan_threads_reaching(before + 2), before + 2);  // the caller is the third
  }
  EXPECT_EQ(scan_threads_running(), before);
}

TEST(MemoryVectorStoreScan, SharedSearchesAtOnceEachAnswerAsOneThread) {
  MemoryVectorStore alone({.search_threads = 1});
  MemoryVectorStore shared({.search_threads = 4});
  fill_scan_stores(SCAN_TEST_CROSSOVER_ROWS + 500, {&alone, &shared});
  std::vector<std::vector<ScannedHit>> expected;
  for (std::size_t shape = 0; shape < 6; ++shape) {
    expected.push_back(scanned_hits(
        alone.search({.vectors = scan_test_vector(shape, 1.0f), .filters = {{"user_id", "u1"}}, .top_k = 20})));
  }
  std::vector<std::vector<std::vector<ScannedHit>>> answers(6);
  {
    std::vector<std::jthread> searchers;
    for (std::size_t shape = 0; shape < 6; ++shape) {
      searchers.emplace_back([&, shape] {
        for (int round = 0; round < 5; ++round) {
          answers[shape].push_back(scanned_hits(
              shared.search({.vectors = scan_test_vector(shape, 1.0f), .filters = {{"user_id", "u1"}}, .top_k = 20})));
        }
      });
    }
  }
  for (std::size_t shape = 0; shape < 6; ++shape) {
    for (const auto& answer : answers[shape]) EXPECT_EQ(answer, expected[shape]) << "query " << shape;
  }
}

// "search_threads" in the store's configuration: the count the store shares its scans with, as
// the engine builds it from {"provider": "memory", "config": {...}}; anything but an integer from
// 1 to MAX_CONFIGURED_SEARCH_THREADS is refused naming the key.
TEST(MemoryVectorStoreScan, SearchThreadsComeFromTheStoreConfiguration) {
  const unsigned by_default = std::clamp(std::thread::hardware_concurrency(), 1u, MemoryVectorStore::MAX_SEARCH_THREADS);
  const struct {
    host::Value given;  // null: the key left out
    unsigned used;
  } accepted[] = {{host::Value(), by_default}, {host::Value(1), 1}, {host::Value(3), 3},
                  {host::Value(static_cast<std::int64_t>(MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS)),
                   MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS}};
  for (const auto& c : accepted) {
    host::Value config = test_support::memory_vector_store(8);
    if (!c.given.is_null()) config["config"]["search_threads"] = c.given;
    SCOPED_TRACE(host::py_repr(config));
    const auto store = std::dynamic_pointer_cast<MemoryVectorStore>(
        VectorStoreFactory::create(config.at("provider").as_string(), config.at("config")));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->search_threads(), c.used);
  }

  const struct {
    host::Value given;
    bool type_error;  // else ValueError
  } refused[] = {{host::Value(0), false},
                 {host::Value(-2), false},
                 {host::Value(static_cast<std::int64_t>(MemoryVectorStore::MAX_CONFIGURED_SEARCH_THREADS) + 1), false},
                 {host::Value(std::int64_t{1} << 32 | 3), false},  // not 3 once narrowed
                 {host::Value("4"), true},
                 {host::Value(2.0), true},
                 {host::Value(true), true}};
  for (const auto& c : refused) {
    SCOPED_TRACE(host::py_repr(c.given));
    const host::Value options = host::Value::map({{"search_threads", c.given}});
    try {
      MemoryVectorStore::from_options(options);
      ADD_FAILURE() << "accepted";
    } catch (const host::TypeError& error) {
      EXPECT_TRUE(c.type_error) << error.what();
      EXPECT_NE(std::string(error.what()).find("search_threads"), std::string::npos) << error.what();
    } catch (const host::ValueError& error) {
      EXPECT_FALSE(c.type_error) << error.what();
      EXPECT_NE(std::string(error.what()).find("search_threads"), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(MemoryVectorStore({.search_threads = 0}), host::ValueError);
}

// The engine reads the section the same way: its store shares its scans with the threads asked.
TEST(MemoryVectorStoreScan, TheEnginesMemoryStoreTakesSearchThreadsFromItsSection) {
  test_support::mem0_engine::EngineHarness harness;
  host::Value config = harness.config();
  config["vector_store"]["config"]["search_threads"] = 3;
  const auto engine = AsyncMemory::from_config(config, engine_surface_2x());
  const auto store = std::dynamic_pointer_cast<MemoryVectorStore>(engine->vector_store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->search_threads(), 3u);
}

// A model of the store: each id with its payload and the order it was first added in.
struct OwnerModelRow {
  std::uint64_t order;
  host::Json payload;
};

// What a listing must answer: every modelled row the owner filter admits, newest first.
std::vector<std::string> owner_model_listing(const std::map<std::string, OwnerModelRow>& model, const host::Json& filter,
                                             std::size_t offset, std::optional<std::size_t> limit) {
  std::vector<std::pair<std::uint64_t, std::string>> matching;
  for (const auto& [id, row] : model) {
    bool admitted = true;
    for (const auto& [key, value] : filter.items()) admitted = admitted && row.payload.contains(key) && row.payload[key] == value;
    if (admitted) matching.emplace_back(row.order, id);
  }
  std::sort(matching.rbegin(), matching.rend());
  std::vector<std::string> ids;
  for (std::size_t i = offset; i < matching.size() && (!limit || ids.size() < *limit); ++i) ids.push_back(matching[i].second);
  return ids;
}

std::vector<std::string> owner_listed_ids(const std::vector<OutputData>& rows) {
  std::vector<std::string> ids;
  for (const OutputData& row : rows) ids.push_back(row.id);
  return ids;
}

// A generated stream of adds, re-adds, owner changes, vector-only updates, deletes and reopens;
// after each step, every owner listing (with pages) equals the model's.
TEST(MemoryVectorStoreScan, OwnerListingsFollowAGeneratedStreamOfWritesAndReopens) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "owners.db").string();
  const auto open = [&] { return std::make_unique<MemoryVectorStore>(MemoryVectorStore::Options{.path = path}); };
  std::unique_ptr<MemoryVectorStore> store = open();
  std::map<std::string, OwnerModelRow> model;
  std::uint64_t next_order = 0;
  std::mt19937 random(20261214);
  const std::vector<std::string> users = {"u0", "u1", "u2"};
  const std::vector<std::string> agents = {"a0", "a1"};
  const auto payload_for = [&](std::size_t pick) {
    host::Json payload = {{"user_id", users[pick % users.size()]}, {"data", std::to_string(pick)}};
    if (pick % 3 != 0) payload["agent_id"] = agents[pick % agents.size()];
    if (pick % 17 == 5) payload["user_id"] = 7;  // an owner that is no text: refused, nothing changed
    return payload;
  };
  const auto refused = [](const host::Json& payload) { return !payload["user_id"].is_string(); };
  const std::vector<host::Json> filters = {
      {{"user_id", "u0"}}, {{"user_id", "u1"}}, {{"agent_id", "a1"}}, {{"user_id", "u2"}, {"agent_id", "a0"}},
      {{"user_id", 7}},    {{"user_id", "nobody"}}, host::Json::object(),
  };
  for (int step = 0; step < 400; ++step) {
    const std::size_t action = random() % 20;
    const std::size_t pick = random() % 1000;
    const std::string id = "m" + std::to_string(random() % 60);
    const bool stored = model.contains(id);
    if (action < 8 && refused(payload_for(pick))) {
      EXPECT_THROW(store->insert({{1.0f, static_cast<float>(pick)}}, {payload_for(pick)}, {id}), host::ValueError);
    } else if (action < 8) {  // add, or write an existing id again (keeps its place in age)
      store->insert({{1.0f, static_cast<float>(pick)}}, {payload_for(pick)}, {id});
      if (!stored) model[id].order = next_order++;
      model[id].payload = payload_for(pick);
    } else if (action < 12 && stored && refused(payload_for(pick))) {
      EXPECT_THROW(store->update(id, std::nullopt, payload_for(pick)), host::ValueError);
    } else if (action < 12 && stored) {  // another owner, same age
      store->update(id, std::nullopt, payload_for(pick));
      model[id].payload = payload_for(pick);
    } else if (action < 14 && stored) {  // the vector alone
      store->update(id, std::vector<float>{static_cast<float>(pick), 1.0f}, std::nullopt);
    } else if (action < 19 && stored) {
      store->delete_(id);
      model.erase(id);
    } else if (action == 19) {
      store.reset();
      store = open();
    }
    for (const host::Json& filter : filters) {
      for (const auto& [offset, limit] : std::vector<std::pair<std::size_t, std::optional<std::size_t>>>{
               {0, std::nullopt}, {0, 3}, {2, 4}}) {
        SCOPED_TRACE("step " + std::to_string(step) + ", filter " + filter.dump() + ", offset " + std::to_string(offset));
        VectorListArgs args{.filters = filter, .offset = static_cast<std::int64_t>(offset)};
        if (limit) args.limit = static_cast<std::int64_t>(*limit);
        ASSERT_EQ(owner_listed_ids(store->list(args)), owner_model_listing(model, filter, offset, limit));
      }
    }
  }
}

// The rows a full check of every row admits, newest first: what a listing must answer, in order.
std::vector<std::string> filtered_model_listing(const std::map<std::string, OwnerModelRow>& model, const Filter& filter) {
  std::vector<std::pair<std::uint64_t, std::string>> matching;
  for (const auto& [id, row] : model) {
    if (filter.matches(row.payload)) matching.emplace_back(row.order, id);
  }
  std::sort(matching.rbegin(), matching.rend());
  std::vector<std::string> ids;
  for (auto& [order, id] : matching) ids.push_back(std::move(id));
  return ids;
}

std::vector<std::string> page_of(const std::vector<std::string>& all, std::size_t offset, std::size_t limit) {
  if (offset >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(offset),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), offset + limit))};
}

// A generated stream of bulk adds, owner changes, single and bulk deletes and reopens, over
// owners with hundreds of rows: after each round, every listing (pages by offset, deep ones too,
// a page read again and the page after it, which resume where an earlier read passed by) and
// every walk of a cursor, with pages of any size, equals a check of every row, in order.
// Filters name owners as listings send them: one owner, owners under "OR" (both lanes), "in",
// an owner with a condition beyond it; or no owner at all. One run also writes owners that are no
// text, each write refused with nothing changed.
TEST(MemoryVectorStoreScan, ListingsAndWalksAnswerAsAFullCheckThroughBulkWritesAndReopens) {
  struct Run {
    std::uint32_t seed;
    bool owners_not_text;
  };
  const std::vector<host::Json> filters = {
      {{"user_id", "u0"}},
      {{"AND", host::Json::array({{{"user_id", "u1"}}})}},
      {{"OR", host::Json::array({{{"agent_id", "u0"}}, {{"user_id", "u0"}}})}},
      {{"$or", host::Json::array({{{"user_id", "u1"}}, {{"user_id", "u2"}}, {{"user_id", "nobody"}}})}},
      {{"user_id", {{"in", host::Json::array({"u2", "u0"})}}}},
      {{"user_id", "u2"}, {"topic", "tea"}},
      {{"OR", host::Json::array({{{"user_id", "u1"}, {"topic", "tea"}}, {{"agent_id", "u1"}}})}},
      {{"AND", host::Json::array({{{"OR", host::Json::array({{{"user_id", "u0"}}, {{"user_id", "u1"}}})}},
                                  {{"agent_id", "u0"}}})}},
      {{"OR", host::Json::array({{{"user_id", "u0"}}, {{"topic", "tea"}}})}},
      {{"user_id", "nobody"}},
      // No owner at all: every row, newest first, as a maintenance pass walks the store.
      host::Json::object(),
      {{"topic", "tea"}},
  };
  for (const Run run : {Run{7, false}, Run{11, true}}) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    test_support::TempDir dir;
    const std::string path = (dir.path() / "walks.db").string();
    const auto open = [&] { return std::make_unique<MemoryVectorStore>(MemoryVectorStore::Options{.path = path}); };
    std::unique_ptr<MemoryVectorStore> store = open();
    std::map<std::string, OwnerModelRow> model;
    std::uint64_t next_order = 0;
    std::mt19937 random(run.seed);
    const auto payload_for = [&](std::size_t pick) {
      const std::string owners[] = {"u0", "u1", "u2"};
      host::Json payload = {{"user_id", owners[pick % 3]}, {"topic", pick % 4 == 0 ? "tea" : "other"}};
      if (pick % 5 < 2) payload["agent_id"] = owners[(pick / 5) % 3];
      if (run.owners_not_text && pick % 53 == 7) payload["user_id"] = host::Json::array({"u0"});
      return payload;
    };
    const auto refused = [](const host::Json& payload) { return !payload["user_id"].is_string(); };
    std::vector<Filter> compiled;
    for (const host::Json& filter : filters) compiled.push_back(Filter::compile(filter));
    // Filters beyond owners alone, whose pages by offset resume from marks of earlier reads: each
    // round reads one of their pages before its writes and again right after them.
    const std::vector<std::size_t> marked = {5, 6, 8};
    for (int round = 0; round < 24; ++round) {
      for (const std::size_t f : marked) store->list({.filters = filters[f], .limit = 5, .offset = 20});
      const std::size_t action = random() % 10;
      std::vector<std::string> stored;
      for (const auto& [id, row] : model) stored.push_back(id);
      if (action < 4) {  // a batch of adds, some writing stored ids again (they keep their age)
        std::vector<std::vector<float>> vectors;
        std::vector<host::Json> payloads;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < 150; ++i) {
          const std::size_t pick = random() % 10'000;
          const std::string id = "m" + std::to_string(random() % 2'000);
          if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
          vectors.push_back({1.0f, static_cast<float>(pick)});
          payloads.push_back(payload_for(pick));
          ids.push_back(id);
        }
        // One payload the store refuses refuses the batch: none of it is written.
        if (std::any_of(payloads.begin(), payloads.end(), refused)) {
          EXPECT_THROW(store->insert(vectors, payloads, ids), host::ValueError);
        } else {
          store->insert(vectors, payloads, ids);
          for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!model.contains(ids[i])) model[ids[i]].order = next_order++;
            model[ids[i]].payload = payloads[i];
          }
        }
      } else if (action < 6 && !stored.empty()) {  // owners change, ages stay
        for (int i = 0; i < 40; ++i) {
          const std::string& id = stored[random() % stored.size()];
          const std::size_t pick = random() % 10'000;
          if (refused(payload_for(pick))) {
            EXPECT_THROW(store->update(id, std::nullopt, payload_for(pick)), host::ValueError);
            continue;
          }
          store->update(id, std::nullopt, payload_for(pick));
          model[id].payload = payload_for(pick);
        }
      } else if (action < 8 && !stored.empty()) {  // a bulk delete, and a few single ones
        std::vector<std::string> doomed;
        for (int i = 0; i < 60; ++i) doomed.push_back(stored[random() % stored.size()]);
        store->delete_many(doomed);
        for (const std::string& id : doomed) model.erase(id);
        for (int i = 0; i < 5 && !model.empty(); ++i) {
          const std::string id = std::next(model.begin(), static_cast<std::ptrdiff_t>(random() % model.size()))->first;
          store->delete_(id);
          model.erase(id);
        }
      } else {
        store.reset();
        store = open();
      }
      for (const std::size_t f : marked) {
        const std::vector<std::string> all = filtered_model_listing(model, compiled[f]);
        for (const std::size_t offset : {20, 25}) {
          ASSERT_EQ(owner_listed_ids(store->list({.filters = filters[f], .limit = 5, .offset = static_cast<std::int64_t>(offset)})),
                    page_of(all, offset, 5))
              << "round " << round << ", filter " << filters[f].dump() << ", offset " << offset << " after the writes";
        }
      }
      for (std::size_t f = 0; f < filters.size(); ++f) {
        SCOPED_TRACE("round " + std::to_string(round) + ", filter " + filters[f].dump());
        const std::vector<std::string> all = filtered_model_listing(model, compiled[f]);
        ASSERT_EQ(owner_listed_ids(store->list({.filters = filters[f]})), all);
        for (const auto& [offset, limit] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 3}, {1, 256}, {255, 2}, {257, 9}, {256, 300}, {all.size() / 2, 7}, {all.size() / 2 + 7, 7},
                 {all.size() / 2, 7}, {all.size(), 1}, {all.size() + 1, 4}}) {
          ASSERT_EQ(owner_listed_ids(store->list({.filters = filters[f],
                                                  .limit = static_cast<std::int64_t>(limit),
                                                  .offset = static_cast<std::int64_t>(offset)})),
                    page_of(all, offset, limit))
              << "offset " << offset << ", limit " << limit;
        }
        // A walk in pages of a generated size, a skip among them.
        const std::unique_ptr<ListCursor> walk = store->open_list_cursor(filters[f]);
        std::vector<std::string> walked;
        std::size_t position = 0;
        for (bool ended = false; !ended;) {
          if (random() % 5 == 0) {
            const std::size_t count = random() % 300;
            const auto passed = static_cast<std::size_t>(walk->skip(static_cast<std::int64_t>(count)));
            ASSERT_EQ(passed, std::min(count, all.size() - position));
            walked.insert(walked.end(), all.begin() + static_cast<std::ptrdiff_t>(position),
                          all.begin() + static_cast<std::ptrdiff_t>(position + passed));
            position += passed;
            ended = passed < count;
            continue;
          }
          const std::size_t size = 1 + random() % 120;
          const std::vector<OutputData> page = walk->next(static_cast<std::int64_t>(size));
          for (const OutputData& row : page) walked.push_back(row.id);
          position += page.size();
          ended = page.size() < size;
        }
        walk->close();
        ASSERT_EQ(walked, all);
      }
    }
  }
}

}  // namespace
}  // namespace mem0
