#include "mem0/vector_stores/list_all.hpp"

#include <gtest/gtest.h>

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

class ShapedStore : public MemoryVectorStore {
 public:
  explicit ShapedStore(Shape shape) : MemoryVectorStore(Options{.embedding_model_dims = 1}), _shape(shape) {}

  std::vector<OutputData> list(const VectorListArgs& args) override {
    ++list_calls;
    VectorListArgs shaped = args;
    if (_shape.ignores_offset) shaped.offset.reset();
    if (_shape.default_page_of_ten && !shaped.limit && !shaped.top_k) shaped.limit = 10;
    return MemoryVectorStore::list(shaped);
  }

  Signature list_signature() const override {
    Signature declared = MemoryVectorStore::list_signature();
    if (!_shape.declares_offset) std::erase_if(declared, [](const Parameter& p) { return p.name == "offset"; });
    return declared;
  }

  int list_calls = 0;

 private:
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

}  // namespace
}  // namespace mem0
