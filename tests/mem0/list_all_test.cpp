#include "mem0/vector_stores/list_all.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

// The "memory" store shaped like stores met in practice.
struct Shape {
  // Answers ten rows when asked for no count, as Elasticsearch does.
  bool default_page_of_ten = false;
  bool declares_offset = true;
  // Always answers from the first row, whatever offset it is given.
  bool ignores_offset = false;
};

// A store without a walk of its own (no SupportsListCursor), answering from a "memory" store.
class ShapedStore : public VectorStoreBase {
 public:
  explicit ShapedStore(Shape shape) : _rows(MemoryVectorStore::Options{.embedding_model_dims = 1}), _shape(shape) {}

  std::string type_name() const override { return "ShapedStore"; }
  void create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) override {
    _rows.create_col(name, vector_size, distance);
  }
  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
              const std::vector<std::string>& ids) override {
    _rows.insert(vectors, payloads, ids);
  }
  std::vector<OutputData> search(const VectorSearchArgs& args) override { return _rows.search(args); }
  void delete_(const std::string& vector_id) override { _rows.delete_(vector_id); }
  void update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
              const std::optional<host::Json>& payload) override {
    _rows.update(vector_id, vector, payload);
  }
  std::optional<OutputData> get(const std::string& vector_id) override { return _rows.get(vector_id); }
  std::vector<std::string> list_cols() override { return _rows.list_cols(); }
  void delete_col() override { _rows.delete_col(); }
  host::Json col_info(const std::string& name) override { return _rows.col_info(name); }
  void reset() override { _rows.reset(); }

  std::vector<OutputData> list(const VectorListArgs& args) override {
    ++list_calls;
    VectorListArgs shaped = args;
    if (_shape.ignores_offset) shaped.offset.reset();
    if (_shape.default_page_of_ten && !shaped.limit && !shaped.top_k) shaped.limit = 10;
    return _rows.list(shaped);
  }

  Signature list_signature() const override {
    Signature declared = _rows.list_signature();
    if (!_shape.declares_offset) std::erase_if(declared, [](const Parameter& p) { return p.name == "offset"; });
    return declared;
  }

  int list_calls = 0;

 private:
  MemoryVectorStore _rows;
  Shape _shape;
};

void seed(VectorStoreBase& store, const std::string& user_id, int count) {
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    vectors.push_back({1.0f});
    payloads.push_back(host::Json{{"data", "fact"}, {"user_id", user_id}});
    ids.push_back(user_id + "-" + std::to_string(i));
  }
  store.insert(vectors, payloads, ids);
}

TEST(ListAll, ReadsEveryMatchingRowWhateverPageTheStoreAnswers) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t rows;  // of the 250 the owner has
    int list_calls;
  };
  const Case cases[] = {
      // Pages of 100 by offset; the third is short.
      {"capped default page", {.default_page_of_ten = true}, 250, 3},
      {"no offset parameter", {.declares_offset = false}, 250, 1},
      // A full page that brings nothing new ends the walk instead of looping for ever.
      {"offset ignored", {.ignores_offset = true}, 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapedStore store(c.shape);
    seed(store, "u1", 250);
    seed(store, "u2", 3);

    const std::vector<OutputData> rows = list_all(store, {{"user_id", "u1"}});

    std::set<std::string> ids;
    for (const OutputData& row : rows) {
      EXPECT_EQ(row.payload->at("user_id"), "u1");
      ids.insert(row.id);
    }
    EXPECT_EQ(ids.size(), c.rows);
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(store.list_calls, c.list_calls);
  }
}

// The "memory" store walks its own listing: pages resume below the last row read, so rows
// deleted between pages move nothing past the walk.
TEST(ListAll, TheMemoryStoreIsReadByItsWalk) {
  MemoryVectorStore store(MemoryVectorStore::Options{.embedding_model_dims = 1});
  seed(store, "u1", 250);
  seed(store, "u2", 3);
  const std::vector<OutputData> rows = list_all(store, {{"user_id", "u1"}});
  ASSERT_EQ(rows.size(), 250u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, "u1-" + std::to_string(249 - i));

  const std::unique_ptr<ListCursor> walk = store.open_list_cursor({{"user_id", "u1"}});
  ASSERT_EQ(walk->next(100).size(), 100u);
  std::vector<std::string> read_ids;
  for (const OutputData& row : rows) read_ids.push_back(row.id);
  store.delete_many(std::vector<std::string>(read_ids.begin(), read_ids.begin() + 100));
  const std::vector<OutputData> next = walk->next(100);
  ASSERT_EQ(next.size(), 100u);
  EXPECT_EQ(next.front().id, "u1-149");
}

}  // namespace
}  // namespace mem0
