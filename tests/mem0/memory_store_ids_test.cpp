// The "memory" store finds each row by its id through a generated stream of inserts (repeated
// ids and upserts among them), updates, single and bulk deletes, and (for a file) reopens: every
// id of the stream's universe reads back as a std::map model has it, and a bulk delete answers
// exactly the ids that were stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

constexpr std::size_t UNIVERSE = 300;

std::string id_of(std::size_t i) { return "m-" + std::to_string(i); }

host::Json payload_of(std::mt19937& random, std::size_t step) {
  return {{"user_id", "u" + std::to_string(random() % 4)}, {"data", "step " + std::to_string(step)}};
}

void expect_as_model(MemoryVectorStore& store, const std::map<std::string, host::Json>& model) {
  ASSERT_EQ(store.size(), model.size());
  for (std::size_t i = 0; i < UNIVERSE; ++i) {
    const std::string id = id_of(i);
    const auto expected = model.find(id);
    const std::optional<OutputData> row = store.get(id);
    ASSERT_EQ(row.has_value(), expected != model.end()) << id;
    if (row) ASSERT_EQ(*row->payload, expected->second) << id;
  }
  for (const char* owner : {"u0", "u3"}) {
    std::set<std::string> listed;
    for (const OutputData& row : store.list({.filters = {{"user_id", owner}}})) listed.insert(row.id);
    std::set<std::string> owned;
    for (const auto& [id, payload] : model) {
      if (payload.at("user_id") == owner) owned.insert(id);
    }
    ASSERT_EQ(listed, owned) << owner;
  }
}

TEST(MemoryStoreIds, EveryIdReadsBackAsTheModelThroughGeneratedWritesAndReopens) {
  for (const bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "file store" : "memory store");
    test_support::TempDir dir;
    const MemoryVectorStore::Options options{
        .embedding_model_dims = 2, .path = in_file ? std::optional<std::string>((dir.path() / "v.db").string()) : std::nullopt};
    std::optional<MemoryVectorStore> store(std::in_place, options);
    std::map<std::string, host::Json> model;
    std::mt19937 random(in_file ? 7 : 5);
    const std::size_t steps = in_file ? 600 : 2'000;
    for (std::size_t step = 0; step < steps; ++step) {
      const std::uint32_t action = random() % 100;
      const std::string id = id_of(random() % UNIVERSE);
      if (action < 40) {
        // A batch of one to four rows, an id possibly twice: the later one holds.
        std::vector<std::vector<float>> vectors;
        std::vector<host::Json> payloads;
        std::vector<std::string> ids;
        for (std::size_t n = 1 + random() % 4; n > 0; --n) {
          ids.push_back(random() % 5 == 0 && !ids.empty() ? ids.front() : id_of(random() % UNIVERSE));
          vectors.push_back({1, static_cast<float>(step % 7)});
          payloads.push_back(payload_of(random, step));
        }
        store->insert(vectors, payloads, ids);
        for (std::size_t i = 0; i < ids.size(); ++i) model[ids[i]] = payloads[i];
      } else if (action < 55) {
        const host::Json payload = payload_of(random, step);
        if (model.contains(id)) {
          store->update(id, std::nullopt, payload);
          model[id] = payload;
        } else {
          EXPECT_THROW(store->update(id, std::nullopt, payload), host::ValueError);
        }
      } else if (action < 70) {
        if (model.contains(id)) {
          store->delete_(id);
          model.erase(id);
        } else {
          EXPECT_THROW(store->delete_(id), host::ValueError);
        }
      } else if (action < 95) {
        // Present, absent and repeated ids together.
        std::vector<std::string> doomed;
        for (std::size_t n = random() % 40; n > 0; --n) doomed.push_back(id_of(random() % UNIVERSE));
        if (!doomed.empty()) doomed.push_back(doomed.front());
        std::set<std::string> present;
        for (const std::string& gone : doomed) {
          if (model.erase(gone) > 0) present.insert(gone);
        }
        ASSERT_EQ(store->delete_many(doomed), present);
      } else if (in_file) {
        store.reset();
        store.emplace(options);
      }
      if (step % 25 == 0 || step + 1 == steps) {
        SCOPED_TRACE("step " + std::to_string(step));
        expect_as_model(*store, model);
      }
    }
    if (in_file) {
      store.reset();
      store.emplace(options);
      expect_as_model(*store, model);
    }
  }
}

// An insert that names an id twice writes its row twice, the later write's age holding: the
// owner's list follows the row whether the second write keeps its owner or gives it another, so
// a later delete that moves the row finds it, and a reopened file lists as the store did.
TEST(MemoryStoreIds, AnIdNamedTwiceInOneInsertStaysListedUnderItsOwnerThroughDeletesAndReopen) {
  for (const char* second_owner : {"u1", "u2"}) {
    for (const bool in_file : {false, true}) {
      SCOPED_TRACE(std::string("second owner ") + second_owner + (in_file ? ", file store" : ", memory store"));
      test_support::TempDir dir;
      const MemoryVectorStore::Options options{
          .embedding_model_dims = 2, .path = in_file ? std::optional<std::string>((dir.path() / "v.db").string()) : std::nullopt};
      std::optional<MemoryVectorStore> store(std::in_place, options);
      const auto owned_by = [](const char* owner) { return host::Json{{"user_id", owner}}; };
      store->insert({{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {owned_by("u1"), owned_by("u1"), owned_by(second_owner), owned_by("u1")},
                    {"a", "b", "a", "c"});
      // "c", last, moves into "b"'s place, then "a" is removed from the middle.
      store->delete_("b");
      const auto listing = [&](const char* owner) {
        std::vector<std::string> ids;
        for (const OutputData& row : store->list({.filters = {{"user_id", owner}}})) ids.push_back(row.id);
        return ids;
      };
      const bool kept = second_owner == std::string("u1");
      const std::vector<std::string> u1 = listing("u1");
      const std::vector<std::string> u2 = listing("u2");
      EXPECT_EQ(u1, kept ? std::vector<std::string>({"c", "a"}) : std::vector<std::string>({"c"}));
      EXPECT_EQ(u2, kept ? std::vector<std::string>() : std::vector<std::string>({"a"}));
      if (in_file) {
        store.reset();
        store.emplace(options);
        EXPECT_EQ(listing("u1"), u1);
        EXPECT_EQ(listing("u2"), u2);
      }
      EXPECT_EQ((store->delete_many({"a", "c"})), (std::set<std::string>{"a", "c"}));
      EXPECT_TRUE(listing("u1").empty());
      EXPECT_TRUE(listing("u2").empty());
      EXPECT_EQ(store->size(), 0u);
    }
  }
}

}  // namespace
}  // namespace mem0
