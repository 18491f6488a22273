// Another process writes a memory's document between the engine's read and its conditional
// write (a direct request to the stand-in, as that process would send it). The engine's write
// is refused with a version conflict, and it starts again from a fresh read, so the other
// writer's change survives beside its own; a writer that loses every attempt gives up with an
// error naming the memory and writes nothing, history included.
//
// Elasticsearch: optimistic concurrency control (a write with if_seq_no and if_primary_term
// that no longer match the document is refused with 409 version_conflict_engine_exception).
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/elasticsearch_engine.hpp"
#include "elasticsearch/elasticsearch.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"

namespace elasticsearch_conflicts_test {
namespace {

using host::Json;
using test_support::run_task;

constexpr int DIMS = 16;
constexpr const char* INDEX = "conflicts";

// Releases every hold when a test ends early, before its writer thread is joined.
struct ReleasedAtExit {
  std::vector<std::shared_ptr<test_support::ElasticsearchHold>>& holds;
  ~ReleasedAtExit() {
    for (const auto& hold : holds) hold->release();
  }
};

class ElasticsearchConflicts : public ::testing::Test {
 protected:
  ElasticsearchConflicts() {
    const Json added = run_task(engine->add(host::Value::map({{"messages", "likes green tea"},
                                                              {"user_id", "u1"},
                                                              {"infer", false},
                                                              {"metadata", host::Value::map({{"kept", 1}})}})));
    id = added.at("results").at(0).at("id").get<std::string>();
  }

  // What another process writes: the whole document again, with one more metadata key.
  void write_behind_the_engine(const std::string& key) {
    Json source = es.stored(INDEX, id)->source;
    source["metadata"][key] = true;
    other.index({.index = INDEX, .id = id, .document = source});
  }

  // The engine adds `key` to the memory's metadata, on a thread of its own (joined when the
  // handle goes).
  std::jthread update_adding(const std::string& key, std::exception_ptr& failure) {
    return std::jthread([this, key, &failure] {
      try {
        run_task(engine->update_with(id, [key](const Json& row) {
          Json metadata = row.value("metadata", Json::object());
          metadata[key] = true;
          return mem0::MemoryEdit{row.value("memory", ""), metadata};
        }));
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }

  Json stored_metadata() const { return es.stored(INDEX, id)->source.at("metadata"); }

  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::ElasticsearchServer es;
  std::shared_ptr<mem0::AsyncMemory> engine = concurrency_support::elasticsearch_engine(
      test_support::engine_config({.openai_base_url = openai.base_url(),
                                   .dims = DIMS,
                                   .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)}));
  elasticsearch::Elasticsearch other{{.hosts = {es.base_url()}}};
  std::string id;
};

TEST_F(ElasticsearchConflicts, AChangeMadeBetweenTheReadAndTheWriteIsBuiltOnNotOverwritten) {
  std::vector<std::shared_ptr<test_support::ElasticsearchHold>> writes{es.hold("update")};
  std::exception_ptr failure;
  std::jthread writer = update_adding("mine", failure);
  const ReleasedAtExit released{writes};
  ASSERT_TRUE(writes[0]->wait_held());
  write_behind_the_engine("theirs");
  writes[0]->release();
  writer.join();
  if (failure) std::rethrow_exception(failure);

  Json metadata = stored_metadata();
  EXPECT_EQ(metadata["theirs"], true);
  EXPECT_EQ(metadata["mine"], true);
  EXPECT_EQ(metadata["kept"], 1);
  // Both attempts were conditional on the version read just before; the first was refused.
  const std::vector<test_support::ElasticsearchRequest> updates = es.requests("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].status, 409);
  EXPECT_EQ(updates[1].status, 200);
  for (const auto& update : updates) {
    EXPECT_NE(update.query.find("if_seq_no="), std::string::npos) << update.query;
    EXPECT_NE(update.query.find("if_primary_term=1"), std::string::npos) << update.query;
    EXPECT_EQ(update.query.find("retry_on_conflict"), std::string::npos) << update.query;
  }
  // One acknowledged change, one history row for it.
  const Json history = run_task(engine->history(id));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["event"], "UPDATE");
}

TEST_F(ElasticsearchConflicts, AWriterThatLosesEveryAttemptGivesUpNamingTheMemoryAndWritesNothing) {
  std::vector<std::shared_ptr<test_support::ElasticsearchHold>> writes;
  for (int attempt = 0; attempt < mem0::MAX_MEMORY_WRITE_ATTEMPTS; ++attempt) writes.push_back(es.hold("update"));
  std::exception_ptr failure;
  std::jthread writer = update_adding("mine", failure);
  const ReleasedAtExit released{writes};
  for (int attempt = 0; attempt < mem0::MAX_MEMORY_WRITE_ATTEMPTS; ++attempt) {
    ASSERT_TRUE(writes[attempt]->wait_held());
    write_behind_the_engine("theirs_" + std::to_string(attempt));
    writes[attempt]->release();
  }
  writer.join();

  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const mem0::WriteConflictError& e) {
    EXPECT_EQ(e.message(), "Memory " + id +
                               " was changed by another writer before each of 5 attempts to write it; it is left as "
                               "that writer left it");
  }
  Json metadata = stored_metadata();
  EXPECT_FALSE(metadata.contains("mine"));
  EXPECT_EQ(metadata["theirs_4"], true);
  EXPECT_EQ(es.requests("update").size(), static_cast<std::size_t>(mem0::MAX_MEMORY_WRITE_ATTEMPTS));
  EXPECT_EQ(run_task(engine->history(id)).size(), 1u);
}

// A delete from another process between the read and the write: the update does not bring the
// memory back, reports it not found, and records nothing.
TEST_F(ElasticsearchConflicts, AMemoryDeletedBetweenTheReadAndTheWriteIsNotBroughtBack) {
  std::vector<std::shared_ptr<test_support::ElasticsearchHold>> writes{es.hold("update")};
  std::exception_ptr failure;
  std::jthread writer = update_adding("mine", failure);
  const ReleasedAtExit released{writes};
  ASSERT_TRUE(writes[0]->wait_held());
  other.delete_({.index = INDEX, .id = id});
  writes[0]->release();
  writer.join();

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), mem0::MemoryNotFoundError);
  EXPECT_FALSE(es.stored(INDEX, id).has_value());
  EXPECT_EQ(run_task(engine->history(id)).size(), 1u);
}

}  // namespace
}  // namespace elasticsearch_conflicts_test
