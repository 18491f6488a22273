// One score on every store: a search hit's score is the cosine similarity of its vector to the
// query, on the embedded store and on Elasticsearch alike (whose kNN _score for a cosine field
// is (1 + cos) / 2, read back as the cosine). So the search's default threshold (0.3) and the
// dedupe's (0.65) select the same memories on both: a memory at cosine 0.5 is no duplicate,
// and one at cosine -0.4 is no match.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::store_scores_test {
namespace {

struct Placed {
  const char* id;
  double cosine;  // to the query (1, 0)
};

const Placed PLACED[] = {{"same", 1.0}, {"close", 0.9}, {"near", 0.7}, {"half", 0.5}, {"far", 0.2}, {"away", -0.4}};

std::map<std::string, double> scores_of(mem0::VectorStoreBase& store) {
  std::vector<std::vector<float>> vectors;
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  for (const Placed& p : PLACED) {
    vectors.push_back({static_cast<float>(p.cosine), static_cast<float>(std::sqrt(1.0 - p.cosine * p.cosine))});
    payloads.push_back({{"data", p.id}, {"user_id", "u1"}});
    ids.push_back(p.id);
  }
  store.insert(vectors, payloads, ids);
  std::map<std::string, double> scores;
  for (const mem0::OutputData& hit : store.search({.vectors = {1.0f, 0.0f}, .filters = {{"user_id", "u1"}}, .top_k = 10})) {
    scores[hit.id] = hit.score.value_or(0.0);
  }
  return scores;
}

std::set<std::string> at_least(const std::map<std::string, double>& scores, double threshold) {
  std::set<std::string> kept;
  for (const auto& [id, score] : scores)
    if (score >= threshold) kept.insert(id);
  return kept;
}

TEST(StoreScores, TheSameVectorsScoreTheirCosineOnBothStores) {
  test_support::ElasticsearchServer es;
  ElasticsearchDB elasticsearch(host::Value::Map{{"host", es.base_url()},
                                                 {"collection_name", "memories"},
                                                 {"embedding_model_dims", 2},
                                                 {"vesk_knn_search_defaults", host::Value::map({{"sort", host::Value::List{}}})}});
  auto embedded = mem0::MemoryVectorStore::from_options(
      host::Value::map({{"collection_name", "memories"}, {"embedding_model_dims", 2}}));
  const std::map<std::string, double> on_elasticsearch = scores_of(elasticsearch);
  const std::map<std::string, double> on_embedded = scores_of(*embedded);

  ASSERT_EQ(on_elasticsearch.size(), std::size(PLACED));
  ASSERT_EQ(on_embedded.size(), std::size(PLACED));
  for (const Placed& p : PLACED) {
    SCOPED_TRACE(p.id);
    EXPECT_NEAR(on_elasticsearch.at(p.id), p.cosine, 1e-6);
    EXPECT_NEAR(on_embedded.at(p.id), p.cosine, 1e-6);
  }
  const struct {
    const char* use;
    double threshold;
    std::set<std::string> selected;
  } thresholds[] = {{"search", 0.3, {"same", "close", "near", "half"}}, {"dedupe", 0.65, {"same", "close", "near"}}};
  for (const auto& t : thresholds) {
    SCOPED_TRACE(t.use);
    EXPECT_EQ(at_least(on_elasticsearch, t.threshold), t.selected);
    EXPECT_EQ(at_least(on_embedded, t.threshold), t.selected);
  }
}

}  // namespace
}  // namespace vesk_memory::clients::store_scores_test
