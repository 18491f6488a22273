#include "mem0/vector_stores/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/hash.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "memory_store_write_stream.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

std::vector<std::string> ids_in_order(const std::vector<OutputData>& rows) {
  std::vector<std::string> ids;
  for (const OutputData& row : rows) ids.push_back(row.id);
  return ids;
}

host::Json owned(std::string text) { return {{"user_id", "u1"}, {"data", std::move(text)}}; }

TEST(MemoryVectorStore, SearchRanksByCosineTiesNewestFirstAndStopsAtTopK) {
  MemoryVectorStore store({});
  store.insert({{1, 0}, {0.6f, 0.8f}, {0, 1}, {2, 0}}, {owned("a"), owned("b"), owned("c"), owned("d")},
               {"a", "b", "c", "d"});

  const auto hits = store.search({.vectors = {3, 0}, .filters = {{"user_id", "u1"}}, .top_k = 3});

  // "d" and "a" point the same way (cosine ignores length); "d" is newer.
  EXPECT_EQ(ids_in_order(hits), (std::vector<std::string>{"d", "a", "b"}));
  EXPECT_NEAR(*hits[0].score, 1.0, 1e-6);
  EXPECT_NEAR(*hits[2].score, 0.6, 1e-6);
  EXPECT_EQ(*hits[2].payload, owned("b"));
  EXPECT_EQ(store.search({.vectors = {1, 0}, .limit = 1}).size(), 1u);
  EXPECT_TRUE(store.search({.vectors = {1, 0}, .top_k = 0}).empty());
}

// Many rows tie on score and a payload condition refuses some of the best ones: every page
// size gives the best matching rows, ties newest first, as ranking all rows would.
TEST(MemoryVectorStore, FilteredSearchOverTiedRowsKeepsTheRankingOfAFullSort) {
  MemoryVectorStore store({});
  const std::vector<std::vector<float>> directions{{1, 0}, {0.6f, 0.8f}, {0, 1}, {0.8f, 0.6f}};
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    vectors.push_back(directions[static_cast<std::size_t>(i % 4)]);
    payloads.push_back({{"user_id", i % 5 == 0 ? "u2" : "u1"}, {"topic", i % 3 == 0 ? "jazz" : "tea"}});
    ids.push_back("m" + std::to_string(i));
  }
  store.insert(vectors, payloads, ids);

  // The expected ranking: score (cosine with {1, 0.1}), then newest first.
  const std::vector<float> query{1, 0.1f};
  std::vector<std::pair<double, int>> ranked;
  for (int i = 0; i < 60; ++i) {
    if (i % 5 == 0 || i % 3 == 0) continue;
    const auto& v = directions[static_cast<std::size_t>(i % 4)];
    ranked.emplace_back((v[0] * query[0] + v[1] * query[1]) / std::hypot(query[0], query[1]), i);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::abs(a.first - b.first) > 1e-6 ? a.first > b.first : a.second > b.second;
  });

  for (const std::int64_t k : {1, 3, 10, 31, 32, 100}) {
    SCOPED_TRACE(k);
    const auto hits = store.search(
        {.vectors = query, .filters = {{"user_id", "u1"}, {"topic", "tea"}}, .top_k = k});
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < ranked.size() && expected.size() < static_cast<std::size_t>(k); ++i) {
      expected.push_back("m" + std::to_string(ranked[i].second));
    }
    EXPECT_EQ(ids_in_order(hits), expected);
  }
}

// Owners interleaved row by row, null and absent ones among them: for every identity filter,
// search scores exactly the rows the filter admits, whatever runs of rows they form.
TEST(MemoryVectorStore, SearchScoresExactlyTheRowsItsIdentityFilterAdmits) {
  const host::Json owners[] = {
      {{"user_id", "u1"}, {"agent_id", "a1"}},
      {{"user_id", "u2"}, {"agent_id", "a1"}},
      {{"user_id", "u1"}, {"agent_id", "a2"}, {"run_id", "r1"}},
      {{"user_id", nullptr}, {"agent_id", "a1"}},
      {{"agent_id", "a1"}},
      {{"user_id", "u2"}, {"agent_id", "a2"}, {"run_id", nullptr}},
      {{"user_id", "u1"}, {"agent_id", "a1"}},
  };
  MemoryVectorStore store({});
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < 35; ++i) {
    vectors.push_back({1, 0.01f * static_cast<float>(i)});
    payloads.push_back(owners[static_cast<std::size_t>(i) % std::size(owners)]);
    ids.push_back("m" + std::to_string(i));
  }
  store.insert(vectors, payloads, ids);

  const host::Json filters[] = {
      host::Json::object(),
      {{"user_id", "u1"}},
      {{"user_id", "u1"}, {"agent_id", "a1"}},
      {{"agent_id", "a2"}},
      {{"run_id", "r1"}},
      {{"user_id", "nobody"}},
      {{"AND", {{{"user_id", "u1"}}, {{"user_id", "u2"}}}}},
      {{"AND", {{{"user_id", "u1"}}, {{"user_id", "u1"}}}}},
      {{"AND", {{{"user_id", "u1"}}, {{"agent_id", "nobody"}}}}},
  };
  for (const host::Json& filter_json : filters) {
    SCOPED_TRACE(filter_json.dump());
    const Filter filter = Filter::compile(filter_json);
    std::vector<std::string> expected;
    for (int i = 34; i >= 0; --i) {  // the query {0, 1} ranks later rows first
      if (filter.matches(payloads[static_cast<std::size_t>(i)])) expected.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(ids_in_order(store.search({.vectors = {0, 1}, .filters = filter_json, .top_k = 100})), expected);
  }
}

// Stored and query vectors alike: a value that is not finite is refused, however it sits in
// the vector; the largest finite floats are kept and scored.
TEST(MemoryVectorStore, RefusesNonFiniteValuesAndKeepsTheLargestFiniteOnes) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float big = std::numeric_limits<float>::max();
  const std::vector<std::vector<float>> refused = {
      {std::numeric_limits<float>::quiet_NaN(), 0}, {0, inf}, {-inf, 1}, {inf, -inf}};
  MemoryVectorStore store({.embedding_model_dims = 2});
  store.insert({{big, big}, {-big, big}}, {owned("a"), owned("b")}, {"a", "b"});
  for (const std::vector<float>& vector : refused) {
    SCOPED_TRACE(::testing::PrintToString(vector));
    EXPECT_THROW(store.insert({vector}, {owned("bad")}, {"bad"}), host::ValueError);
    EXPECT_THROW(store.search({.vectors = vector}), host::ValueError);
  }
  EXPECT_EQ(store.size(), 2u);
  const auto hits = store.search({.vectors = {big, big}, .top_k = 2});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_NEAR(*hits[0].score, 1.0, 1e-6);
  EXPECT_NEAR(*hits[1].score, 0.0, 1e-6);
}

TEST(MemoryVectorStore, RefusedInsertLeavesTheStoreUnchanged) {
  MemoryVectorStore store({.embedding_model_dims = 2});
  EXPECT_THROW(store.insert({{1, 0}, {1, 0, 0}}, {owned("a"), owned("b")}, {"a", "b"}), host::ValueError);
  EXPECT_THROW(store.insert({{std::numeric_limits<float>::quiet_NaN(), 0}}, {owned("n")}, {"n"}), host::ValueError);
  EXPECT_THROW(store.insert({{1, 0}}, {host::Json::array()}, {"x"}), host::ValueError);
  EXPECT_THROW(store.insert({{1, 0}}, {{{"data", std::string("caf\xe9")}}}, {"latin1"}), host::ValueError);
  EXPECT_EQ(store.size(), 0u);
  try {
    store.search({.vectors = {1, 0, 0}});
  } catch (const host::ValueError&) {
    FAIL() << "an empty store answers any search with nothing";
  }
  store.insert({{1, 0}}, {owned("a")}, {"a"});
  try {
    store.search({.vectors = {1, 0, 0}});
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Vector dimension mismatch: expected 2, got 3");
  }
}

TEST(MemoryVectorStore, UpdateGetDeleteAndUpsert) {
  MemoryVectorStore store({});
  store.insert({{1, 0}, {0, 1}}, {owned("a"), owned("b")}, {"a", "b"});

  store.update("a", std::vector<float>{0, 1}, std::nullopt);
  EXPECT_EQ(ids_in_order(store.search({.vectors = {0, 1}, .top_k = 1})), std::vector<std::string>{"b"});  // tie: newer
  store.update("a", std::nullopt, owned("a2"));
  EXPECT_EQ(*store.get("a")->payload, owned("a2"));
  EXPECT_FALSE(store.get("a")->score.has_value());

  store.insert({{1, 0}}, {owned("b2")}, {"b"});  // an id already stored is replaced in place
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(*store.get("b")->payload, owned("b2"));

  store.delete_("a");
  EXPECT_FALSE(store.get("a").has_value());
  EXPECT_EQ(*store.get("b")->payload, owned("b2"));  // the row moved into the gap keeps its data
  EXPECT_THROW(store.delete_("a"), host::ValueError);
  EXPECT_THROW(store.update("a", std::nullopt, owned("x")), host::ValueError);
}

TEST(MemoryVectorStore, ListsNewestFirstPageByPage) {
  MemoryVectorStore store({});
  for (int i = 0; i < 5; ++i) store.insert({{1, 0}}, {owned(std::to_string(i))}, {std::to_string(i)});

  EXPECT_EQ(ids_in_order(store.list({})), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
  EXPECT_EQ(ids_in_order(store.list({.limit = 2, .offset = 2})), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(ids_in_order(store.list({.limit = 9, .offset = 4, .top_k = 1})), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(store.list({.offset = 7}).empty());
  EXPECT_TRUE(parameter_names(store.list_signature()) == (std::vector<std::string>{"filters", "limit", "offset", "top_k"}));
}

// A list of owners would hand one row to each owner it names: the write is refused whole, and
// no owner's filter finds anything of it.
TEST(MemoryVectorStore, AnOwnerStoredAsAListIsRefusedAndNothingOfTheWriteIsStored) {
  MemoryVectorStore store({});
  EXPECT_THROW(store.insert({{1, 0}, {1, 0}}, {{{"user_id", {"u1", "u2"}}}, {{"user_id", "u3"}}}, {"shared", "other"}),
               host::ValueError);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.list({.filters = {{"user_id", "u2"}}}).empty());
  EXPECT_TRUE(store.search({.vectors = {1, 0}, .filters = {{"user_id", "u1"}}}).empty());
}

TEST(MemoryVectorStore, PersistsToItsFileAcrossInstances) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "nested" / "vectors.db").string();
  {
    MemoryVectorStore store({.collection_name = "memories", .path = path});
    store.insert({{1, 0}, {0, 1}, {1, 1}}, {owned("a"), owned("b"), owned("c")}, {"a", "b", "c"});
    store.update("a", std::nullopt, owned("a2"));
    store.delete_("b");
  }
  {
    MemoryVectorStore reopened({.collection_name = "memories", .path = path});
    EXPECT_EQ(ids_in_order(reopened.list({})), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(*reopened.get("a")->payload, owned("a2"));
    EXPECT_EQ(ids_in_order(reopened.search({.vectors = {0, 1}, .top_k = 1})), std::vector<std::string>{"c"});
    // Another collection in the same file is a store of its own.
    MemoryVectorStore other({.collection_name = "other", .path = path});
    EXPECT_EQ(other.size(), 0u);
    reopened.reset();
  }
  EXPECT_EQ(MemoryVectorStore({.collection_name = "memories", .path = path}).size(), 0u);
}

// A store opened on a file answers every read as the store that wrote the file did: the same
// rows, pages, scores and order of ties, also when an earlier writer rewrote rows out of their
// storage order (a replaced row stored last, though it keeps its age).
TEST(MemoryVectorStore, AReopenedFileAnswersAsTheStoreThatWroteIt) {
  using memory_store_stream::StoreWriteStream;
  for (const bool rewritten_out_of_order : {false, true}) {
    SCOPED_TRACE(rewritten_out_of_order ? "rows rewritten out of storage order" : "as written");
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    const MemoryVectorStore::Options options{.collection_name = memory_store_stream::STREAM_COLLECTION,
                                             .embedding_model_dims = memory_store_stream::STREAM_DIMS,
                                             .path = path};
    // One process holds the file at a time: the reopened store is compared with a twin kept in
    // memory that took the same writes as the file's writer.
    std::optional<MemoryVectorStore> writer(std::in_place, options);
    MemoryVectorStore twin({.collection_name = options.collection_name, .embedding_model_dims = options.embedding_model_dims});
    StoreWriteStream stream;
    std::vector<float> same(memory_store_stream::STREAM_DIMS, 0.5F);
    for (MemoryVectorStore* store : {&*writer, &twin}) {
      StoreWriteStream writes;
      for (int i = 0; i < 300; ++i) StoreWriteStream::apply_to(*store, writes.next());
      // Rows of one vector, whose ties only their age orders; the second one written again.
      for (const char* id : {"tie-a", "tie-b", "tie-c", "tie-d", "tie-b"}) store->insert({same}, {owned(id)}, {id});
    }
    for (int i = 0; i < 300; ++i) stream.next();
    EXPECT_EQ(writer->list({}), twin.list({}));
    // The file keeps its rows in the order they were first written.
    auto file = sqlite::connect(path);
    std::vector<std::string> stored;
    for (const sqlite::Row& row : file->execute("SELECT id FROM vector_rows ORDER BY rowid")) {
      stored.push_back(sqlite::as_text(row[0]));
    }
    std::vector<std::string> oldest_first = ids_in_order(twin.list({}));
    std::reverse(oldest_first.begin(), oldest_first.end());
    EXPECT_EQ(stored, oldest_first);
    if (rewritten_out_of_order) {
      file->execute("INSERT OR REPLACE INTO vector_rows SELECT * FROM vector_rows WHERE id IN ('tie-b', ?, ?)",
                    {stream.order().front(), stream.order()[stream.order().size() / 2]});
    }
    file->close();
    writer.reset();

    MemoryVectorStore reopened(options);
    EXPECT_EQ(reopened.size(), twin.size());
    EXPECT_EQ(reopened.list({}), twin.list({}));
    for (const auto& [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 0}, {7, 5}, {1, 40}}) {
      const VectorListArgs page{.filters = {{"user_id", "u1"}}, .limit = limit, .offset = offset};
      EXPECT_EQ(reopened.list(page), twin.list(page));
    }
    std::vector<VectorSearchArgs> searches{{.vectors = same, .top_k = 6}};
    for (std::size_t i = 0; i < stream.order().size(); i += 17) {
      const std::string& id = stream.order()[i];
      searches.push_back({.vectors = memory_store_stream::stream_vector(id, stream.revisions().at(id)), .top_k = 10});
      searches.push_back({.vectors = memory_store_stream::stream_vector(id, 0), .filters = {{"user_id", "u2"}}, .top_k = 5});
    }
    for (const VectorSearchArgs& search : searches) EXPECT_EQ(reopened.search(search), twin.search(search));
    EXPECT_EQ(ids_in_order(reopened.search(searches[0])).at(0), "tie-d");

    // Writes go on from the reopened rows in the same order.
    for (MemoryVectorStore* store : {&twin, &reopened}) {
      store->insert({same}, {owned("new")}, {"tie-new"});
      store->delete_("tie-c");
    }
    EXPECT_EQ(reopened.list({}), twin.list({}));
    EXPECT_EQ(reopened.search(searches[0]), twin.search(searches[0]));
  }
}

// A file of many rows is opened with its rows made on several threads, a batch at a time: the
// rows come back whole and in order all the same.
TEST(MemoryVectorStore, ALargeFileOpensToTheRowsItHolds) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  constexpr int ROWS = 20'000;  // many batches, the last one partly full
  // One process holds the file at a time: the reopened store is compared with a twin kept in
  // memory that took the same writes.
  std::optional<MemoryVectorStore> writer(std::in_place, MemoryVectorStore::Options{.path = path});
  MemoryVectorStore twin({});
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < ROWS; ++i) {
    vectors.push_back({static_cast<float>(i % 97), static_cast<float>(i % 89) - 40, 1, static_cast<float>(i)});
    payloads.push_back({{"user_id", "u" + std::to_string(i % 5)}, {"data", "fact " + std::to_string(i)}, {"n", i}});
    ids.push_back("row-" + std::to_string(i));
  }
  for (MemoryVectorStore* store : {&*writer, &twin}) {
    store->insert(vectors, payloads, ids);
    store->delete_("row-7");
    store->update("row-11", std::vector<float>{1, 2, 3, 4}, owned("changed"));
  }
  writer.reset();

  MemoryVectorStore reopened({.path = path});
  EXPECT_EQ(reopened.size(), twin.size());
  EXPECT_EQ(reopened.list({}), twin.list({}));
  for (const int i : {0, 11, 4'095, 10'000, ROWS - 1}) {
    for (const host::Json& filters : {host::Json::object(), host::Json{{"user_id", "u3"}}}) {
      const VectorSearchArgs search{.vectors = vectors[static_cast<std::size_t>(i)], .filters = filters, .top_k = 7};
      EXPECT_EQ(reopened.search(search), twin.search(search)) << i << " " << filters.dump();
    }
  }
}

// A matrix of more than a few megabytes is mapped on its own (in huge pages where the system
// gives them): a store whose matrix grows past that size, row by row and at an open, keeps
// every row where its id says. Each row points its own way, so each search finds its own row.
TEST(MemoryVectorStore, AMatrixMappedOnItsOwnKeepsEveryRow) {
  constexpr std::size_t DIMS = 1024;  // 4 kB a row: the matrix is mapped from about 1,000 rows
  constexpr std::size_t ROWS = 3'000;
  constexpr std::size_t BATCH = 250;
  // Row i: 1 at i % DIMS and 0.5 at a second place that tells apart the rows sharing the first.
  const auto vector_of = [&](std::size_t i) {
    std::vector<float> v(DIMS);
    v[i % DIMS] = 1;
    v[(i % DIMS + 1 + i / DIMS) % DIMS] = 0.5f;
    return v;
  };
  const auto finds_itself = [&](MemoryVectorStore& store, std::size_t i) {
    const auto hits = store.search({.vectors = vector_of(i), .top_k = 1});
    return hits.size() == 1 && hits[0].id == "row-" + std::to_string(i) && std::abs(*hits[0].score - 1) < 1e-5 &&
           hits[0].payload->at("n") == i;
  };
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  {
    MemoryVectorStore store({.path = path});
    for (std::size_t first = 0; first < ROWS; first += BATCH) {
      std::vector<std::vector<float>> vectors;
      std::vector<host::Json> payloads;
      std::vector<std::string> ids;
      for (std::size_t i = first; i < first + BATCH; ++i) {
        vectors.push_back(vector_of(i));
        payloads.push_back({{"user_id", "u1"}, {"n", i}});
        ids.push_back("row-" + std::to_string(i));
      }
      store.insert(vectors, payloads, ids);
    }
    // Deletes move the last rows into the holes.
    for (std::size_t i = 0; i < ROWS; i += 100) store.delete_("row-" + std::to_string(i));
    for (const std::size_t i : {1UL, 999UL, 1'024UL, 1'025UL, 2'047UL, 2'999UL}) {
      EXPECT_TRUE(finds_itself(store, i)) << i;
    }
  }
  MemoryVectorStore reopened({.path = path});
  ASSERT_EQ(reopened.size(), ROWS - ROWS / 100);
  for (std::size_t i = 1; i < ROWS; i += 37) {
    if (i % 100 != 0) EXPECT_TRUE(finds_itself(reopened, i)) << i;
  }
  EXPECT_FALSE(reopened.get("row-100"));
}

// An open writes nothing: the file stays byte for byte as it was, its modification time too,
// whatever collections it holds, and the next write lands after its rows.
TEST(MemoryVectorStore, AnOpenLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // collection and id, oldest first
  };
  const std::vector<Case> cases{
      {"rows of the collection", {{"memories", "a"}, {"memories", "b"}}},
      {"rows of two collections", {{"other", "x"}, {"memories", "a"}}},
      {"only another collection's rows", {{"other", "x"}}},
  };
  const auto file_rows = [](const std::string& path) {
    auto file = sqlite::connect(path);
    std::vector<std::string> rows;
    for (const sqlite::Row& row : file->execute("SELECT collection, id, seq, hex(vector), payload FROM vector_rows ORDER BY rowid")) {
      rows.push_back(sqlite::as_text(row[0]) + "|" + sqlite::as_text(row[1]) + "|" + std::to_string(sqlite::as_int(row[2])) +
                     "|" + sqlite::as_text(row[3]) + "|" + sqlite::as_text(row[4]));
    }
    file->close();
    return rows;
  };
  const auto file_state = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return std::pair{host::sha256_hex(bytes), std::filesystem::last_write_time(path)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    float x = 1;
    for (const auto& [collection, id] : c.rows) {
      MemoryVectorStore writer({.collection_name = collection, .path = path});
      writer.insert({{x++, 1}}, {owned(id)}, {id});
    }
    const std::vector<std::string> before = file_rows(path);
    const auto unopened = file_state(path);
    {
      MemoryVectorStore store({.collection_name = "memories", .path = path});
      for (const auto& [collection, id] : c.rows) {
        if (collection == "memories") EXPECT_EQ(*store.get(id)->payload, owned(id));
      }
    }
    EXPECT_EQ(file_state(path), unopened) << "an open that only read changed the file";
    {
      MemoryVectorStore store({.collection_name = "memories", .path = path});
      store.insert({{0, 1}}, {owned("new")}, {"new"});
    }
    std::vector<std::string> after = file_rows(path);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back().substr(0, std::string("memories|new|").size()), "memories|new|");
    after.pop_back();
    EXPECT_EQ(after, before);
  }
}

// A file whose vectors are of another width than the configured one is refused whole, naming
// both widths, wherever it is read from (small files are read on one thread, large ones on
// several); a damaged row among its first ones does not decide the file's width. (A row damaged
// alone is set aside: memory_store_damaged_rows_test.cpp.)
TEST(MemoryVectorStore, AFileOfAnotherWidthIsRefusedWhole) {
  for (const int rows : {10, 20'000}) {
    SCOPED_TRACE(rows);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    {
      MemoryVectorStore writer({.embedding_model_dims = 3, .path = path});
      std::vector<std::vector<float>> vectors(static_cast<std::size_t>(rows), std::vector<float>{1, 0, 1});
      std::vector<host::Json> payloads(static_cast<std::size_t>(rows), owned("x"));
      std::vector<std::string> ids;
      for (int i = 0; i < rows; ++i) ids.push_back(std::to_string(i));
      writer.insert(vectors, payloads, ids);
    }
    // The first row of another width (a damaged row, the configured one by chance).
    sqlite::connect(path)->execute("UPDATE vector_rows SET vector = zeroblob(16) WHERE id = '0'");
    try {
      MemoryVectorStore opened({.embedding_model_dims = 4, .path = path});
      ADD_FAILURE() << "opened with " << opened.size() << " rows";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Vector dimension mismatch: the memory store file '" + path +
                    "' holds vectors of 3 dimensions, and embedding_model_dims is configured as 4; configure 3 for "
                    "this file, or use another file");
    }
    // Opened without a width, the file's is taken and the row of another width set aside.
    MemoryVectorStore opened({.path = path});
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(rows - 1));
    EXPECT_FALSE(opened.get("0"));
  }
}

// Rows hold their payload as the stored text reads back, so a row looks and filters the same
// before and after the store is reopened from its file.
TEST(MemoryVectorStore, PayloadIsHeldAsItsStoredTextReadsBack) {
  struct Case {
    const char* name;
    host::Json value;
    host::Json held;
  };
  const Case cases[] = {
      {"NotANumberIsNull", std::numeric_limits<double>::quiet_NaN(), nullptr},
      {"InfinityIsNull", std::numeric_limits<double>::infinity(), nullptr},
      {"WholeFloatStaysAFloat", 2.0, 2.0},
      {"NestedMapping", {{"a", {1, "x"}}}, {{"a", {1, "x"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryVectorStore store({});
    store.insert({{1, 0}}, {{{"user_id", "u1"}, {"x", c.value}}}, {"a"});
    EXPECT_EQ(store.get("a")->payload->at("x").dump(), c.held.dump());
    if (c.held.is_structured()) continue;  // a mapping under a key is an operator mapping
    EXPECT_EQ(ids_in_order(store.list({.filters = {{"user_id", "u1"}, {"x", c.held}}})), std::vector<std::string>{"a"});
    EXPECT_EQ(ids_in_order(store.search({.vectors = {1, 0}, .filters = {{"x", c.held}}})), std::vector<std::string>{"a"});
  }
}

TEST(MemoryVectorStore, VectorOnlyUpdateKeepsThePayloadInTheFile) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  {
    MemoryVectorStore store({.path = path});
    store.insert({{1, 0}, {0, 1}}, {owned("a"), owned("b")}, {"a", "b"});
    store.update("a", std::vector<float>{0, 1}, std::nullopt);
  }
  MemoryVectorStore reopened({.path = path});
  EXPECT_EQ(*reopened.get("a")->payload, owned("a"));
  EXPECT_EQ(ids_in_order(reopened.search({.vectors = {0, 1}, .filters = {{"user_id", "u1"}}})),
            (std::vector<std::string>{"b", "a"}));  // same vector: the newer row first
}

// Listing order is insertion order, newest first, whatever the rows' places in memory after
// deletes (the last row moves into the gap) and replacements (a row keeps its age).
TEST(MemoryVectorStore, PagesFollowInsertionOrderAfterDeletesAndReplacements) {
  MemoryVectorStore store({});
  for (int i = 0; i < 6; ++i) store.insert({{1, 0}}, {owned(std::to_string(i))}, {std::to_string(i)});
  store.delete_("1");                               // "5" moves into its place
  store.insert({{0, 1}}, {owned("0 again")}, {"0"});  // replaced, still the oldest
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"5", "4", "3", "2", "0"}},
      {2, std::nullopt, {"5", "4"}},
      {2, 2, {"3", "2"}},
      {10, 3, {"2", "0"}},
      {1, 4, {"0"}},
      {3, 5, {}},
      {std::numeric_limits<std::int64_t>::max(), 1, {"4", "3", "2", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit.value_or(-1) << " from " << c.offset.value_or(-1));
    EXPECT_EQ(ids_in_order(store.list({.filters = {{"user_id", "u1"}}, .limit = c.limit, .offset = c.offset})), c.ids);
  }
  EXPECT_EQ(*store.get("0")->payload, owned("0 again"));
}

// Small stores are read on an event loop's thread; a matrix past 2 MB of floats is not.
TEST(MemoryVectorStore, ReadsOnTheLoopOnlyWhileTheMatrixIsSmall) {
  constexpr std::size_t DIMS = 4096;
  constexpr std::size_t ROWS_ON_LOOP = (std::size_t{1} << 19) / DIMS;
  MemoryVectorStore store({});
  EXPECT_TRUE(store.reads_on_loop());
  std::vector<float> vector(DIMS, 1.0f);
  for (std::size_t i = 0; i < ROWS_ON_LOOP; ++i) store.insert({vector}, {owned("x")}, {std::to_string(i)});
  EXPECT_TRUE(store.reads_on_loop());
  store.insert({vector}, {owned("x")}, {"one more"});
  EXPECT_FALSE(store.reads_on_loop());
  store.delete_("one more");
  EXPECT_TRUE(store.reads_on_loop());
  store.insert({vector}, {owned("x")}, {"again"});
  store.reset();
  EXPECT_TRUE(store.reads_on_loop());
}

TEST(MemoryVectorStore, OptionsAndCollections) {
  auto store = MemoryVectorStore::from_options(host::Value::map({{"collection_name", "c1"}, {"embedding_model_dims", 3}}));
  EXPECT_EQ(store->list_cols(), std::vector<std::string>{"c1"});
  EXPECT_EQ(store->col_info("c1"), (host::Json{{"name", "c1"}, {"count", 0}, {"dimensions", 3}}));
  EXPECT_THROW(store->col_info("c2"), host::ValueError);
  EXPECT_THROW(store->create_col("c1", 3, "euclid"), host::ValueError);
  EXPECT_THROW(MemoryVectorStore::from_options(host::Value::map({{"host", "localhost"}})), host::TypeError);
  EXPECT_GT(store->memory_bytes(), 0u);
}

}  // namespace
}  // namespace mem0
