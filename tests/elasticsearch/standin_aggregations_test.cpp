// The stand-in's composite aggregation, paged by its after_key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

// Groups documents by three fields at once and checks the pages of buckets that come back. The
// fixture stores seven documents in four combinations of role, source and target, one of them
// without a target. body() builds the request, and collect() repeats it, passing the after_key of
// one answer into the next request. The last two tests search directly, without paging.
class Composite : public StandInTest {
 protected:
  Composite() {
    // Captured by reference, so the ids run on from m0 to m6 over the four calls; a counter inside
    // the lambda would reuse ids.
    int n = 0;
    const auto put = [&](Json partition, int count) {
      for (int i = 0; i < count; ++i) server.put_document("memories", "m" + std::to_string(n++), {{"metadata", partition}});
    };
    put({{"role", "user"}, {"source", "u1"}, {"target", "a1"}}, 3);
    put({{"role", "assistant"}, {"source", "a1"}, {"target", "u1"}}, 2);
    put({{"role", "user"}, {"source", "u1"}, {"target", "a2"}}, 1);
    put({{"role", "user"}, {"source", "u2"}}, 1);  // no target
  }

  static Json body(bool missing_bucket, int size, const Json& after = nullptr) {
    Json sources = Json::array();
    for (const char* name : {"role", "source", "target"}) {
      sources.push_back({{name, {{"terms", {{"field", std::string("metadata.") + name}, {"missing_bucket", missing_bucket}}}}}});
    }
    Json composite = {{"size", size}, {"sources", sources}};
    if (!after.is_null()) composite["after"] = after;
    // The outer size 0 asks for no hits, while the size inside the composite limits the buckets on
    // a page.
    return {{"size", 0}, {"query", {{"match_all", Json::object()}}}, {"aggs", {{"partition_counts", {{"composite", composite}}}}},
            {"_source", false}};
  }

  // Every bucket, paging until an answer carries no after_key; counts the requests.
  Json collect(bool missing_bucket, int size, int& requests) const {
    Json buckets = Json::array();
    // Starts null, which body() leaves out of the request, so the first page begins at the first
    // bucket.
    Json after;
    for (requests = 1;; ++requests) {
      const Json aggregation = search(body(missing_bucket, size, after)).body["aggregations"]["partition_counts"];
      for (const auto& bucket : aggregation["buckets"]) buckets.push_back(bucket);
      if (!aggregation.contains("after_key")) return buckets;
      EXPECT_EQ(aggregation["after_key"], aggregation["buckets"].back()["key"]);
      after = aggregation["after_key"];
    }
  }
};

Json bucket(const Json& role, const Json& source, const Json& target, int count) {
  return {{"key", {{"role", role}, {"source", source}, {"target", target}}}, {"doc_count", count}};
}

TEST_F(Composite, PagesWalkEveryBucketInKeyOrderWithMissingValuesFirst) {
  int requests = 0;
  const Json buckets = collect(true, 2, requests);
  EXPECT_EQ(buckets, Json::array({bucket("assistant", "a1", "u1", 2), bucket("user", "u1", "a1", 3),
                                   bucket("user", "u1", "a2", 1), bucket("user", "u2", nullptr, 1)}));
  EXPECT_EQ(requests, 3);  // two full pages, then an empty one without after_key
}

TEST_F(Composite, WithoutAMissingBucketIncompleteRowsFormNoBucket) {
  int requests = 0;
  // The three complete buckets fit on one page of 10, but that page still carries an after_key, so
  // a second, empty answer ends the walk.
  const Json buckets = collect(false, 10, requests);
  EXPECT_EQ(buckets, Json::array({bucket("assistant", "a1", "u1", 2), bucket("user", "u1", "a1", 3),
                                  bucket("user", "u1", "a2", 1)}));
  EXPECT_EQ(requests, 2);
}

TEST_F(Composite, ACountOnlySearchReturnsNoHitsButTheTotal) {
  const ApiResponse response = search(body(true, 10));
  EXPECT_TRUE(response.body["hits"]["hits"].empty());
  // 3 + 2 + 1 + 1 documents.
  EXPECT_EQ(response.body["hits"]["total"]["value"], 7);
}

TEST_F(Composite, BadAggregationsAreRefused) {
  // In order: an after naming one source of three, a null in after while missing_bucket is false,
  // a terms aggregation in place of a composite, and a source on metadata.data, which the put
  // below fills with text.
  const Json bad[] = {
      body(true, 2, {{"role", "user"}}),
      body(false, 2, {{"role", nullptr}, {"source", "u1"}, {"target", "a1"}}),
      {{"aggs", {{"x", {{"terms", {{"field", "metadata.role"}}}}}}}},
      {{"aggs", {{"x", {{"composite", {{"sources", Json::array({{{"d", {{"terms", {{"field", "metadata.data"}}}}}}})}}}}}}}},
  };
  server.put_document("memories", "text", {{"metadata", {{"data", "some text"}}}});
  for (const auto& request : bad) {
    SCOPED_TRACE(request.dump());
    EXPECT_THROW(search(request), BadRequestError);
  }
}

}  // namespace
}  // namespace elasticsearch::testing
