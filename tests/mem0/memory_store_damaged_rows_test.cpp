// Rows of an embedded store's file damaged through the file format (SQLite's own statements on
// the file, as the sqlite3 shell would make them): each is set aside at the open, named by every
// read that could have answered it, and no other owner's answers change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

constexpr std::size_t DAMAGE_DIMS = 64;
const char* const STORE_LOGGER = "mem0.vector_stores.memory";

std::vector<float> damage_vector(std::size_t seed) {
  std::vector<float> vector(DAMAGE_DIMS);
  for (std::size_t i = 0; i < DAMAGE_DIMS; ++i) vector[i] = std::sin(static_cast<float>(seed * 131 + i * 7 + 1));
  return vector;
}

// What a listing, a search and a get of one owner answer: ids and scores, in order.
struct OwnerAnswers {
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, double>> found;
  std::vector<std::string> got;

  bool operator==(const OwnerAnswers&) const = default;
};

OwnerAnswers answers_of(MemoryVectorStore& store, const std::string& owner, const std::vector<std::string>& ids) {
  OwnerAnswers answers;
  for (const OutputData& row : store.list({.filters = {{"user_id", owner}}})) answers.listed.push_back(row.id);
  for (const OutputData& row : store.search({.vectors = damage_vector(3), .filters = {{"user_id", owner}}, .top_k = 1000})) {
    answers.found.emplace_back(row.id, *row.score);
  }
  for (const std::string& id : ids) {
    if (const auto row = store.get(id)) answers.got.push_back(row->id + "=" + row->payload->at("data").get<std::string>());
  }
  return answers;
}

// The warnings naming a set-aside row among `lines`.
std::vector<std::string> set_aside_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> named;
  for (const std::string& line : lines) {
    if (line.rfind("memory_store_row_set_aside ", 0) == 0) named.push_back(line);
  }
  return named;
}

sqlite::Blob float_blob(std::vector<float> floats) {
  sqlite::Blob blob;
  blob.resize(floats.size() * sizeof(float));
  std::memcpy(blob.data(), floats.data(), blob.size());
  return blob;
}

TEST(MemoryStoreDamagedRows, EachDamagedRowIsSetAsideAndNamedAndOtherOwnersAnswerAsBefore) {
  // The stored vector of the damaged row, scaled as the store keeps it, for damages to its floats.
  std::vector<float> stored(DAMAGE_DIMS);
  {
    const std::vector<float> raw = damage_vector(0);
    double sum = 0;
    for (float x : raw) sum += static_cast<double>(x) * x;
    for (std::size_t i = 0; i < DAMAGE_DIMS; ++i) stored[i] = static_cast<float>(raw[i] / std::sqrt(sum));
  }
  std::vector<float> with_nan = stored;
  with_nan[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_infinity = stored;
  with_infinity[5] = -std::numeric_limits<float>::infinity();
  // Two bytes flipped in the first float (0.15): 0x3E.. becomes 0x7E.., finite, about 1e38.
  sqlite::Blob flipped = float_blob(stored);
  flipped[3] ^= 0x40;
  flipped[2] ^= 0x80;

  struct Damage {
    const char* name;
    const char* sql;  // ?1: the row's id, ?2: `value`
    sqlite::SqlValue value;
    const char* fault;
    // Whether the row's owners can still be read: else every owner's reads name it.
    bool owners_readable;
  };
  const Damage damages[] = {
      {"a vector of 60 floats of 64", "UPDATE vector_rows SET vector = substr(vector, 1, 240) WHERE id = ?1", nullptr,
       "a vector of 60 dimensions; the store's are 64", true},
      {"a vector of 255 bytes", "UPDATE vector_rows SET vector = substr(vector, 1, 255) WHERE id = ?1", nullptr,
       "a vector of 255 bytes, not a whole number of floats", true},
      {"a vector stored as text", "UPDATE vector_rows SET vector = 'text' WHERE id = ?1", nullptr,
       "a vector that is not a BLOB", true},
      {"an age that is a text", "UPDATE vector_rows SET seq = 'old' WHERE id = ?1", nullptr,
       "an age (seq) that is not an INTEGER", true},
      {"a NaN in the vector", "UPDATE vector_rows SET vector = ?2 WHERE id = ?1", float_blob(with_nan),
       "a vector whose element 3 of 64 is NaN", true},
      {"an infinity in the vector", "UPDATE vector_rows SET vector = ?2 WHERE id = ?1", float_blob(with_infinity),
       "a vector whose element 5 of 64 is infinite", true},
      {"two flipped bytes", "UPDATE vector_rows SET vector = ?2 WHERE id = ?1", flipped,
       "where stored vectors are of length 1", true},
      {"a payload cut", "UPDATE vector_rows SET payload = substr(payload, 1, length(payload) - 4) WHERE id = ?1",
       nullptr, "a payload that is not UTF-8 JSON", false},
      {"a payload holding 0xFF", "UPDATE vector_rows SET payload = ?2 WHERE id = ?1",
       std::string("{\"data\": \"a\xFF\", \"user_id\": \"u1\"}"), "a payload that is not UTF-8 JSON", false},
      {"a payload holding a control byte", "UPDATE vector_rows SET payload = ?2 WHERE id = ?1",
       std::string("{\"data\": \"a\x01\", \"user_id\": \"u1\"}"), "a payload that is not UTF-8 JSON", false},
      {"a payload that is a list", "UPDATE vector_rows SET payload = '[\"u1\"]' WHERE id = ?1", nullptr,
       "a payload that is a list, not a mapping", false},
      {"data that is a number", "UPDATE vector_rows SET payload = '{\"data\": 5, \"user_id\": \"u1\"}' WHERE id = ?1",
       nullptr, "its data is a number, not a text", true},
      // An owner that is no text may be anyone's: every owner's reads name it.
      {"a user that is a number", "UPDATE vector_rows SET payload = '{\"data\": \"x\", \"user_id\": 1}' WHERE id = ?1",
       nullptr, "its user_id is a number, not a text", false},
      {"a user that is a list of owners",
       "UPDATE vector_rows SET payload = '{\"data\": \"x\", \"user_id\": [\"u1\", \"u2\"]}' WHERE id = ?1", nullptr,
       "its user_id is a list, not a text", false},
      {"an agent that is a boolean",
       "UPDATE vector_rows SET payload = '{\"data\": \"x\", \"user_id\": \"u1\", \"agent_id\": true}' WHERE id = ?1",
       nullptr, "its agent_id is a boolean, not a text", false},
      {"a run that is a mapping",
       "UPDATE vector_rows SET payload = '{\"data\": \"x\", \"user_id\": \"u1\", \"run_id\": {\"a\": 1}}' WHERE id = ?1",
       nullptr, "its run_id is a mapping, not a text", false},
  };
  // A small file is opened on one thread, a large one on several; the damaged row first in the
  // file (whose width an open reads first) or last.
  for (const std::size_t per_owner : {std::size_t{3}, std::size_t{6000}}) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    std::vector<std::string> u1_ids;
    std::vector<std::string> u2_ids;
    {
      MemoryVectorStore writer({.embedding_model_dims = DAMAGE_DIMS, .path = path});
      std::vector<std::vector<float>> vectors;
      std::vector<host::Json> payloads;
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < 2 * per_owner; ++i) {
        const std::string owner = i % 2 == 0 ? "u1" : "u2";
        ids.push_back(owner + "-" + std::to_string(i / 2));
        (owner == "u1" ? u1_ids : u2_ids).push_back(ids.back());
        vectors.push_back(damage_vector(i));
        payloads.push_back({{"data", "memory " + ids.back()}, {"user_id", owner}});
      }
      writer.insert(vectors, payloads, ids);
    }
    OwnerAnswers u1_before;
    OwnerAnswers u2_before;
    {
      MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS, .path = path});
      u1_before = answers_of(store, "u1", u1_ids);
      u2_before = answers_of(store, "u2", u2_ids);
    }
    for (const Damage& damage : damages) {
      for (const std::string& damaged : {u1_ids.front(), u1_ids.back()}) {
        SCOPED_TRACE(::testing::Message() << damage.name << ", row " << damaged << " of " << 2 * per_owner);
        const std::string copy = (dir.path() / "damaged.db").string();
        // The log the last store on the copy kept goes first, as a restore removes it: it would be
        // read over the fresh copy.
        for (const char* beside : {"-wal", "-shm"}) std::filesystem::remove(copy + beside);
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        sqlite::Params params{damaged};
        if (!std::holds_alternative<std::nullptr_t>(damage.value)) params.push_back(damage.value);
        sqlite::connect(copy)->execute(damage.sql, params);
        test_support::LogCapture logs(STORE_LOGGER);
        MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS, .path = copy});
        const std::string named = "file=" + copy + " collection=mem0 row_id=" + damaged + " fault=";
        const auto names_it = [&](const std::vector<std::string>& lines) {
          const std::vector<std::string> found = set_aside_lines(lines);
          return found.size() == 1 && found[0].find(named) != std::string::npos &&
                 found[0].find(damage.fault) != std::string::npos;
        };
        EXPECT_TRUE(names_it(logs.texts())) << "at the open: " << ::testing::PrintToString(logs.texts());

        // The damaged owner: every other row as before, the damaged one named by each read.
        OwnerAnswers u1_expected = u1_before;
        std::erase(u1_expected.listed, damaged);
        std::erase_if(u1_expected.found, [&](const auto& hit) { return hit.first == damaged; });
        std::erase(u1_expected.got, damaged + "=memory " + damaged);
        logs.clear();
        const OwnerAnswers u1_after = answers_of(store, "u1", u1_ids);
        EXPECT_EQ(u1_after, u1_expected);
        // A listing, a search and a get each name it.
        EXPECT_EQ(set_aside_lines(logs.texts()).size(), 3u) << ::testing::PrintToString(logs.texts());
        logs.clear();
        EXPECT_FALSE(store.get(damaged));
        EXPECT_TRUE(names_it(logs.texts())) << ::testing::PrintToString(logs.texts());
        try {
          store.update(damaged, std::nullopt, host::Json{{"data", "new"}, {"user_id", "u1"}});
          ADD_FAILURE() << "an update of a row set aside was answered";
        } catch (const host::ValueError& error) {
          EXPECT_NE(std::string(error.what()).find(damage.fault), std::string::npos) << error.what();
        }

        // Another owner: the same answers; named only when the damaged row's owners cannot be read.
        logs.clear();
        EXPECT_EQ(answers_of(store, "u2", u2_ids), u2_before);
        EXPECT_EQ(set_aside_lines(logs.texts()).size(), damage.owners_readable ? 0u : 2u)
            << ::testing::PrintToString(logs.texts());

        // The row is still in the file, as it was; a delete of its id is the repair.
        EXPECT_EQ(sqlite::as_int(sqlite::connect(copy)->execute("SELECT count(*) FROM vector_rows WHERE id = ?", {damaged})
                                     .fetchone()
                                     ->at(0)),
                  1);
        store.delete_(damaged);
        logs.clear();
        EXPECT_EQ(answers_of(store, "u1", u1_ids), u1_expected);
        EXPECT_TRUE(set_aside_lines(logs.texts()).empty()) << ::testing::PrintToString(logs.texts());
      }
    }
  }
}

// A row written again under the id of a row set aside replaces it; a row put back under that id
// is refused, as for any id the file holds.
TEST(MemoryStoreDamagedRows, AWriteOfTheIdReplacesTheRowSetAside) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  {
    MemoryVectorStore writer({.embedding_model_dims = DAMAGE_DIMS, .path = path});
    writer.insert({damage_vector(1), damage_vector(2)},
                  {{{"data", "a"}, {"user_id", "u1"}}, {{"data", "b"}, {"user_id", "u1"}}}, {"a", "b"});
  }
  sqlite::connect(path)->execute("UPDATE vector_rows SET payload = '{\"data\": 5, \"user_id\": \"u1\"}' WHERE id = 'a'");
  {
    MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS, .path = path});
    EXPECT_THROW(store.restore_row({.id = "a", .vector = std::vector<float>(DAMAGE_DIMS, 0), .payload = {{"data", "x"}}}),
                 WriteConflictError);
    store.insert({damage_vector(1)}, {{{"data", "a again"}, {"user_id", "u1"}}}, {"a"});
    EXPECT_EQ(store.get("a")->payload->at("data"), "a again");
  }
  test_support::LogCapture logs(STORE_LOGGER);
  MemoryVectorStore reopened({.embedding_model_dims = DAMAGE_DIMS, .path = path});
  EXPECT_EQ(reopened.size(), 2u);
  EXPECT_TRUE(set_aside_lines(logs.texts()).empty());
}

// A write is checked as a read of the file is: a row the store would set aside is never written.
TEST(MemoryStoreDamagedRows, AWriteOfARowTheOpenWouldSetAsideIsRefused) {
  const std::vector<host::Json> refused{host::Json{{"data", 5}, {"user_id", "u1"}},
                                        host::Json{{"data", host::Json::array({"x"})}, {"user_id", "u1"}},
                                        host::Json{{"data", nullptr}, {"user_id", "u1"}},
                                        host::Json{{"data", "x"}, {"user_id", 5}},
                                        host::Json{{"data", "x"}, {"user_id", host::Json::array({"u1", "u2"})}},
                                        host::Json{{"data", "x"}, {"user_id", "u1"}, {"agent_id", false}},
                                        host::Json{{"data", "x"}, {"run_id", host::Json::object()}}};
  MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS});
  store.insert({damage_vector(2)}, {host::Json{{"data", "kept"}, {"user_id", "u1"}}}, {"b"});
  for (const host::Json& payload : refused) {
    SCOPED_TRACE(payload.dump());
    EXPECT_THROW(store.insert({damage_vector(1)}, {payload}, {"a"}), host::ValueError);
    EXPECT_THROW(store.update("b", std::nullopt, payload), host::ValueError);
  }
  EXPECT_EQ(store.get("b")->payload->at("data"), "kept");
  store.delete_("b");
  std::vector<float> long_vector(DAMAGE_DIMS, 0);
  long_vector[0] = 2;
  EXPECT_THROW(store.restore_row({.id = "a", .vector = long_vector, .payload = {{"data", "x"}}}), host::ValueError);
  EXPECT_EQ(store.size(), 0u);
}

// Everything a store answers about its rows by owner: the listing of every row, each owner's
// listing, search and gets, and the walk owner by owner (each step's owner key and rows).
struct OwnerView {
  std::vector<std::string> listed;
  OwnerAnswers u1;
  OwnerAnswers u2;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> walk;

  bool operator==(const OwnerView&) const = default;
};

OwnerView owner_view_of(MemoryVectorStore& store, const std::vector<std::string>& ids) {
  OwnerView view;
  for (const OutputData& row : store.list({})) view.listed.push_back(row.id);
  view.u1 = answers_of(store, "u1", ids);
  view.u2 = answers_of(store, "u2", ids);
  std::optional<MemoryVectorStore::OwnerStepKey> after;
  while (const std::optional<MemoryVectorStore::OwnerStep> step = store.next_owner_rows(after)) {
    std::vector<std::string> rows;
    for (const OutputData& row : step->rows) rows.push_back(row.id);
    view.walk.emplace_back(step->key.column, std::move(rows));
    after = step->key;
  }
  return view;
}

// An owner that is no text reaches the store by no road that writes a row: each refuses it
// whole (a text owner beside it is not taken up either), the store answers every owner as
// before, and a reopen reads back the same rows with none set aside.
TEST(MemoryStoreDamagedRows, EveryWriteRoadRefusesAnOwnerThatIsNoText) {
  const std::vector<host::Json> no_text_owners{
      host::Json{{"data", "x"}, {"user_id", 5}},
      host::Json{{"data", "x"}, {"user_id", host::Json::array({"u1", "u2"})}},
      host::Json{{"data", "x"}, {"user_id", "u1"}, {"agent_id", false}},
      host::Json{{"data", "x"}, {"user_id", "u2"}, {"run_id", host::Json::object({{"u", 1}})}},
  };
  struct Road {
    const char* name;
    std::function<void(MemoryVectorStore&, const host::Json&)> write;
  };
  const Road roads[] = {
      {"an insert", [](MemoryVectorStore& store, const host::Json& payload) {
         store.insert({damage_vector(10)}, {payload}, {"new"});
       }},
      {"an insert whose other row is sound", [](MemoryVectorStore& store, const host::Json& payload) {
         store.insert({damage_vector(11), damage_vector(12)}, {{{"data", "sound"}, {"user_id", "u1"}}, payload},
                      {"new-1", "new-2"});
       }},
      {"an insert writing a stored id again", [](MemoryVectorStore& store, const host::Json& payload) {
         store.insert({damage_vector(13)}, {payload}, {"u1-0"});
       }},
      {"an update of the payload", [](MemoryVectorStore& store, const host::Json& payload) {
         store.update("u1-0", std::nullopt, payload);
       }},
      {"an update of the vector and payload", [](MemoryVectorStore& store, const host::Json& payload) {
         store.update("u2-0", damage_vector(14), payload);
       }},
      {"a conditional update", [](MemoryVectorStore& store, const host::Json& payload) {
         store.update_if("u1-1", store.get_versioned("u1-1")->version, std::nullopt, payload);
       }},
      {"a row put back", [](MemoryVectorStore& store, const host::Json& payload) {
         // The vector as a read of the store hands it out: only the payload can be refused.
         std::vector<float> vector = store.get_whole("u1-0")->row.vector;
         store.restore_row({.id = "new", .vector = std::move(vector), .payload = payload});
       }},
  };
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  const std::vector<std::string> ids{"u1-0", "u1-1", "u2-0", "new", "new-1", "new-2"};
  OwnerView before;
  {
    MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS, .path = path});
    store.insert({damage_vector(1), damage_vector(2), damage_vector(3), damage_vector(4)},
                 {{{"data", "a"}, {"user_id", "u1"}},
                  {{"data", "b"}, {"user_id", "u1"}, {"agent_id", "a1"}},
                  {{"data", "c"}, {"user_id", "u2"}},
                  {{"data", "d"}, {"agent_id", "a1"}}},
                 {"u1-0", "u1-1", "u2-0", "a1-0"});
    before = owner_view_of(store, ids);
    for (const Road& road : roads) {
      for (const host::Json& payload : no_text_owners) {
        SCOPED_TRACE(::testing::Message() << road.name << ": " << payload.dump());
        EXPECT_THROW(road.write(store, payload), host::ValueError);
        EXPECT_EQ(owner_view_of(store, ids), before);
      }
    }
    EXPECT_EQ(store.size(), 4u);
  }
  test_support::LogCapture logs(STORE_LOGGER);
  MemoryVectorStore reopened({.embedding_model_dims = DAMAGE_DIMS, .path = path});
  EXPECT_TRUE(set_aside_lines(logs.texts()).empty()) << ::testing::PrintToString(logs.texts());
  EXPECT_EQ(owner_view_of(reopened, ids), before);
}

// What writes take is what an open serves: a payload without "data" (always written so) and
// null owners read back as written, with no warning. An owner is matched by its text alone: no
// number or boolean in a filter reaches the owner "5" or "true".
TEST(MemoryStoreDamagedRows, WhatAWriteTakesReadsBackAndOwnersMatchByTextAlone) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  {
    MemoryVectorStore writer({.embedding_model_dims = DAMAGE_DIMS, .path = path});
    writer.insert({damage_vector(1), damage_vector(2), damage_vector(3)},
                  {host::Json{{"user_id", "5"}, {"topic", "no data"}},
                   host::Json{{"data", "t"}, {"user_id", "true"}, {"agent_id", nullptr}},
                   host::Json{{"data", "n"}, {"user_id", "5"}, {"run_id", nullptr}}},
                  {"no-data", "text-true", "null-run"});
  }
  test_support::LogCapture logs(STORE_LOGGER);
  MemoryVectorStore store({.embedding_model_dims = DAMAGE_DIMS, .path = path});
  EXPECT_TRUE(set_aside_lines(logs.texts()).empty()) << ::testing::PrintToString(logs.texts());
  ASSERT_TRUE(store.get("no-data"));
  EXPECT_FALSE(store.get("no-data")->payload->contains("data"));
  const auto listed = [&](const host::Json& filter) {
    std::vector<std::string> ids;
    for (const OutputData& row : store.list({.filters = filter})) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(listed({{"user_id", "5"}}), (std::vector<std::string>{"no-data", "null-run"}));
  EXPECT_EQ(listed({{"user_id", "true"}}), std::vector<std::string>{"text-true"});
  struct Coercion {
    const char* name;
    host::Json filter;
  };
  const Coercion coercions[] = {
      {"a number", {{"user_id", 5}}},
      {"a float", {{"user_id", 5.0}}},
      {"a number in a list", {{"user_id", {{"in", host::Json::array({5})}}}}},
      {"a boolean", {{"user_id", true}}},
      {"a number under OR", {{"OR", host::Json::array({{{"user_id", 5}}, {{"agent_id", 5}}})}}},
  };
  for (const Coercion& c : coercions) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    try {
      found = listed(c.filter);
      for (const OutputData& row : store.search({.vectors = damage_vector(1), .filters = c.filter, .top_k = 10})) {
        found.push_back(row.id);
      }
    } catch (const host::ValueError&) {
      // A filter refused names no row either.
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  }
}

// History rows no write makes are left out of a memory's history, each named in a warning.
TEST(MemoryStoreDamagedRows, HistoryRowsNoWriteMakesAreSetAsideAndNamed) {
  struct Damage {
    const char* name;
    const char* sql;
    const char* fault;
  };
  const Damage damages[] = {
      {"an unknown event", "UPDATE history SET event = 'EXPLODE' WHERE id = ?1",
       "an event that is none of ADD, UPDATE and DELETE"},
      {"raw bytes for a text", "UPDATE history SET new_memory = X'00FF7F' WHERE id = ?1",
       "its new_memory is raw bytes, not a text"},
      {"a text that is not UTF-8", "UPDATE history SET old_memory = CAST(X'61FF' AS TEXT) WHERE id = ?1",
       "its old_memory is not UTF-8"},
      {"is_deleted a text", "UPDATE history SET is_deleted = 'yes' WHERE id = ?1", "its is_deleted is not an integer"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    std::string damaged;
    {
      SQLiteManager history(path);
      history.add_history("m1", std::nullopt, "likes tea", "ADD");
      history.add_history("m1", "likes tea", "likes green tea", "UPDATE");
      history.add_history("m2", std::nullopt, "other", "ADD");
      damaged = history.get_history("m1")[0]["id"].get<std::string>();
      history.close();
    }
    sqlite::connect(path)->execute(damage.sql, {damaged});
    SQLiteManager history(path);
    test_support::LogCapture logs("mem0.memory.storage");
    const host::Json rows = history.get_history("m1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["event"], "UPDATE");
    ASSERT_EQ(logs.texts().size(), 1u);
    EXPECT_EQ(logs.texts()[0], "memory_history_row_set_aside file=" + path + " row_id=" + damaged +
                                   " memory_id=m1 fault=" + damage.fault +
                                   " cause=the row is not one a write makes and is left out of the history");
    EXPECT_EQ(history.get_history("m2").size(), 1u);
    history.close();
  }
}

}  // namespace
}  // namespace mem0
