// The stand-in's document writes: versioning, conditional and create-only writes, bulk item
// statuses, update scripts and mapping checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "standin_fixture.hpp"
#include "support/elasticsearch_scripts.hpp"

namespace elasticsearch::testing {
namespace {

using test_support::es::METADATA_UPDATE_SCRIPT;
using test_support::es::RETRIEVED_AT_SCRIPT;

class Documents : public StandInTest {
 protected:
  Documents() {
    server.put_document("memories", "m1", {{"metadata", {{"role", "user"}}}});        // seq 0
    server.put_document("memories", "m2", {{"metadata", {{"role", "assistant"}}}});   // seq 1
  }
};

TEST_F(Documents, WritesCountSequenceNumbersPerIndexAndVersionsPerDocument) {
  const ApiResponse created = es.index({.index = "memories", .id = "m3", .document = {{"n", 1}}});
  EXPECT_EQ(created.meta.status, 201);
  EXPECT_EQ(created.body["result"], "created");
  EXPECT_EQ(created.body["_seq_no"], 2);
  EXPECT_EQ(created.body["_primary_term"], 1);
  EXPECT_EQ(created.body["_version"], 1);
  const ApiResponse replaced = es.index({.index = "memories", .id = "m1", .document = {{"n", 2}}});
  EXPECT_EQ(replaced.meta.status, 200);
  EXPECT_EQ(replaced.body["result"], "updated");
  EXPECT_EQ(replaced.body["_seq_no"], 3);
  EXPECT_EQ(replaced.body["_version"], 2);
  const ApiResponse got = es.get({.index = "memories", .id = "m1"});
  EXPECT_EQ(got.body, (Json{{"_index", "memories"}, {"_id", "m1"}, {"_version", 2}, {"_seq_no", 3},
                            {"_primary_term", 1}, {"found", true}, {"_source", {{"n", 2}}}}));
}

// Elasticsearch: optimistic concurrency control on the index and delete APIs: an operation
// with "if_seq_no" and "if_primary_term" is performed only if the last modification to the
// document was assigned that sequence number and primary term; a mismatch is a 409
// (VersionConflictException).
TEST_F(Documents, ConditionalWritesSucceedOnlyOnTheVersionTheyName) {
  // Index and delete conditional on m1's seq_no 0: the first write wins, the stale one is a 409.
  EXPECT_EQ(es.index({.index = "memories", .id = "m1", .document = {{"n", 1}}, .if_seq_no = 0, .if_primary_term = 1})
                .body["_seq_no"],
            2);
  try {
    es.index({.index = "memories", .id = "m1", .document = {{"n", 9}}, .if_seq_no = 0, .if_primary_term = 1});
    ADD_FAILURE() << "no error raised";
  } catch (const ConflictError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "version_conflict_engine_exception");
    EXPECT_EQ(e.body()["error"]["reason"],
              "[m1]: version conflict, required seqNo [0], primary term [1]. current document has seqNo [2] and "
              "primary term [1]");
  }
  EXPECT_EQ(server.stored("memories", "m1")->source, (Json{{"n", 1}}));

  EXPECT_THROW(es.delete_({.index = "memories", .id = "m2", .if_seq_no = 0, .if_primary_term = 1}), ConflictError);
  EXPECT_THROW(es.delete_({.index = "memories", .id = "m2", .if_seq_no = 1, .if_primary_term = 2}), ConflictError);
  EXPECT_TRUE(server.stored("memories", "m2").has_value());
  EXPECT_EQ(es.delete_({.index = "memories", .id = "m2", .if_seq_no = 1, .if_primary_term = 1}).body["result"], "deleted");
  EXPECT_FALSE(server.stored("memories", "m2").has_value());

  try {
    es.index({.index = "memories", .id = "gone", .document = {{"n", 1}}, .if_seq_no = 0, .if_primary_term = 1});
    ADD_FAILURE() << "no error raised";
  } catch (const ConflictError& e) {
    EXPECT_EQ(e.body()["error"]["reason"],
              "[gone]: version conflict, required seqNo [0], primary term [1]. but no document was found");
  }
  EXPECT_FALSE(server.stored("memories", "gone").has_value());
  // Half a condition is refused.
  EXPECT_THROW(es.index({.index = "memories", .id = "m1", .document = {{"n", 1}}, .if_seq_no = 2}), BadRequestError);
}

// Elasticsearch: optimistic concurrency control ("if_seq_no" and "if_primary_term" on the
// update API: only perform the operation if the document has this sequence number and primary
// term; a mismatch is a 409 version_conflict_engine_exception). The update API first gets the
// document, so a missing one is a 404 document_missing_exception, conditional or not; a
// conditional update is neither retried by the server (retry_on_conflict) nor an upsert.
TEST_F(Documents, ConditionalUpdatesApplyOnlyToTheVersionTheyName) {
  const Json doc = {{"doc", {{"metadata", {{"role", "system"}}}}}};
  EXPECT_EQ(es.update({.index = "memories", .id = "m1", .body = doc, .if_seq_no = 0, .if_primary_term = 1})
                .body["_seq_no"],
            2);
  try {
    es.update({.index = "memories", .id = "m1", .body = {{"doc", {{"n", 9}}}}, .if_seq_no = 0, .if_primary_term = 1});
    ADD_FAILURE() << "no error raised";
  } catch (const ConflictError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "version_conflict_engine_exception");
  }
  EXPECT_EQ(server.stored("memories", "m1")->source, (Json{{"metadata", {{"role", "system"}}}}));

  try {
    es.update({.index = "memories", .id = "gone", .body = doc, .if_seq_no = 0, .if_primary_term = 1});
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "document_missing_exception");
  }
  EXPECT_FALSE(server.stored("memories", "gone").has_value());

  const struct {
    const char* name;
    UpdateArgs args;
  } refused[] = {
      {"retried",
       {.index = "memories", .id = "m2", .body = doc, .retry_on_conflict = 3, .if_seq_no = 1, .if_primary_term = 1}},
      {"upsert",
       {.index = "memories",
        .id = "m2",
        .body = {{"doc", {{"n", 1}}}, {"doc_as_upsert", true}},
        .if_seq_no = 1,
        .if_primary_term = 1}},
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.name);
    EXPECT_THROW(es.update(request.args), BadRequestError);
  }
  EXPECT_EQ(server.stored("memories", "m2")->seq_no, 1);
}

// Elasticsearch: search API, "seq_no_primary_term": true returns the sequence number and
// primary term of each hit; get and multi-get always return them.
TEST_F(Documents, ReadsCarryTheVersionConditionalWritesName) {
  es.index({.index = "memories", .id = "m1", .document = {{"metadata", {{"role", "tool"}}}}});  // seq 2
  const Json hits = es.search({.index = "memories",
                               .body = {{"query", {{"ids", {{"values", {"m1"}}}}}}, {"seq_no_primary_term", true}}})
                        .body["hits"]["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["_seq_no"], 2);
  EXPECT_EQ(hits[0]["_primary_term"], 1);
  const Json plain = es.search({.index = "memories", .body = {{"query", {{"ids", {{"values", {"m1"}}}}}}}})
                         .body["hits"]["hits"][0];
  EXPECT_FALSE(plain.contains("_seq_no"));
  const Json docs = es.mget({.index = "memories", .ids = {"m1", "m2"}}).body["docs"];
  EXPECT_EQ(docs[0]["_seq_no"], 2);
  EXPECT_EQ(docs[1]["_seq_no"], 1);
}

// Elasticsearch: create API (PUT /<index>/_create/<id>, or the index API with op_type=create):
// the document is indexed only if it does not already exist, and a document with the same id
// answers 409. A deleted document no longer exists, so its id can be created again.
TEST_F(Documents, CreateOnlyWritesNeverReplace) {
  EXPECT_EQ(es.index({.index = "memories", .id = "lock", .document = {{"owner", "a"}}, .op_type = "create"}).meta.status,
            201);
  try {
    es.index({.index = "memories", .id = "lock", .document = {{"owner", "b"}}, .op_type = "create"});
    ADD_FAILURE() << "no error raised";
  } catch (const ConflictError& e) {
    EXPECT_EQ(e.body()["error"]["reason"], "[lock]: version conflict, document already exists (current version [1])");
  }
  EXPECT_EQ(server.stored("memories", "lock")->source, (Json{{"owner", "a"}}));
  EXPECT_THROW(es.perform("PUT", "/memories/_create/lock", nullptr, Json{{"owner", "c"}}), ConflictError);
  EXPECT_THROW(es.index({.index = "memories", .id = "x", .document = Json::object(), .op_type = "upsert"}), BadRequestError);

  es.delete_({.index = "memories", .id = "lock"});
  const ApiResponse again =
      es.index({.index = "memories", .id = "lock", .document = {{"owner", "d"}}, .op_type = "create"});
  EXPECT_EQ(again.meta.status, 201);
  EXPECT_EQ(again.body["result"], "created");
  EXPECT_EQ(server.stored("memories", "lock")->source, (Json{{"owner", "d"}}));
}

TEST_F(Documents, IndexRequestsCreateAMissingIndexWithDynamicMappings) {
  es.index({.index = "fresh", .id = "1", .document = {{"metadata", {{"data", "hello"}, {"n", 3}, {"ok", true},
                                                                     {"at", "2024-05-01T00:00:00+00:00"}, {"x", 1.5}}}}});
  EXPECT_TRUE(server.index_exists("fresh"));
  const Json properties = server.mappings("fresh")["properties"]["metadata"]["properties"];
  EXPECT_EQ(properties["data"], (Json{{"type", "text"}, {"fields", {{"keyword", {{"type", "keyword"}, {"ignore_above", 256}}}}}}));
  EXPECT_EQ(properties["n"], (Json{{"type", "long"}}));
  EXPECT_EQ(properties["ok"], (Json{{"type", "boolean"}}));
  EXPECT_EQ(properties["at"], (Json{{"type", "date"}}));
  EXPECT_EQ(properties["x"], (Json{{"type", "float"}}));

  test_support::ElasticsearchServer strict({.auto_create_index = false});
  Elasticsearch client({.hosts = {strict.base_url()}});
  EXPECT_THROW(client.index({.index = "fresh", .id = "1", .document = {{"n", 1}}}), NotFoundError);
}

TEST_F(Documents, ValuesTheirFieldCannotHoldAreRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    Json document;
  };
  const Case cases[] = {
      {"unparseable date", {{"metadata", {{"created_at", "yesterday"}}}}},
      {"vector of the wrong size", {{"vector", {1.0, 0.0, 0.0}}}},
      {"zero vector under cosine", {{"vector", {0.0, 0.0}}}},
      {"text in a vector", {{"vector", {"a", "b"}}}},
      {"value where an object is mapped", {{"metadata", "flat"}}},
  };
  const Json before = server.mappings("memories");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(es.index({.index = "memories", .id = "bad", .document = c.document}), BadRequestError);
    EXPECT_FALSE(server.stored("memories", "bad").has_value());
  }
  EXPECT_EQ(server.mappings("memories"), before);
}

TEST_F(Documents, MappingsAreCheckedAndOnlyGrow) {
  EXPECT_THROW(es.indices().create({.index = "bad", .body = Json{{"mappings", {{"properties", {{"f", {{"type", "texty"}}}}}}}}}),
               BadRequestError);
  EXPECT_THROW(es.indices().create({.index = "Upper"}), BadRequestError);
  EXPECT_THROW(es.indices().create({.index = "x", .body = Json{{"mapping", Json::object()}}}), BadRequestError);
  es.indices().put_mapping({.index = "memories", .body = Json{{"properties", {{"retry_order_at", {{"type", "date"}}}}}}});
  EXPECT_EQ(server.mappings("memories")["properties"]["retry_order_at"], (Json{{"type", "date"}}));
  try {
    es.indices().put_mapping({.index = "memories", .body = Json{{"properties", {{"retry_order_at", {{"type", "keyword"}}}}}}});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["reason"], "mapper [retry_order_at] cannot be changed from type [date] to [keyword]");
  }
  const Json mapping = es.indices().get_mapping({.index = "memories"}).body;
  EXPECT_EQ(mapping["memories"]["mappings"], server.mappings("memories"));
  EXPECT_THROW(es.indices().get_mapping({.index = "nope"}), NotFoundError);
}

// Elasticsearch reference, "_meta field": a mapping's "_meta" holds the application's own
// metadata, is given at index creation or through the update mapping API (PUT /<index>/_mapping)
// and is answered by GET /<index>/_mapping; an update replaces the whole "_meta" with the one
// sent, while the fields' mapping is left as it was.
TEST_F(Documents, MappingMetaIsKeptReplacedWholeAndAnswered) {
  es.indices().put_mapping({.index = "memories", .body = Json{{"_meta", {{"writer", {{"model", "a"}}}, {"team", "x"}}}}});
  Json mapping = es.indices().get_mapping({.index = "memories"}).body["memories"]["mappings"];
  EXPECT_EQ(mapping["_meta"], (Json{{"writer", {{"model", "a"}}}, {"team", "x"}}));
  EXPECT_EQ(mapping["properties"]["vector"]["dims"], 2);
  es.indices().put_mapping({.index = "memories", .body = Json{{"_meta", {{"writer", {{"model", "b"}}}}}}});
  mapping = es.indices().get_mapping({.index = "memories"}).body["memories"]["mappings"];
  EXPECT_EQ(mapping["_meta"], (Json{{"writer", {{"model", "b"}}}}));
  // An update of the fields alone keeps "_meta".
  es.indices().put_mapping({.index = "memories", .body = Json{{"properties", {{"extra", {{"type", "keyword"}}}}}}});
  EXPECT_EQ(es.indices().get_mapping({.index = "memories"}).body["memories"]["mappings"]["_meta"],
            (Json{{"writer", {{"model", "b"}}}}));
  es.indices().create({.index = "with-meta", .body = Json{{"mappings", {{"_meta", {{"writer", "c"}}}}}}});
  EXPECT_EQ(es.indices().get_mapping({.index = "with-meta"}).body["with-meta"]["mappings"]["_meta"],
            (Json{{"writer", "c"}}));
}

TEST_F(Documents, IndexManagementAnswersAsElasticsearchShapesIt) {
  es.indices().create({.index = "second", .body = Json{{"settings", {{"index", {{"number_of_shards", 1}}}}},
                                                      {"aliases", {{"mem", Json::object()}}}}});
  const Json aliases = es.indices().get_alias().body;
  EXPECT_EQ(aliases, (Json{{"memories", {{"aliases", Json::object()}}}, {"second", {{"aliases", {{"mem", Json::object()}}}}}}));
  const Json info = es.indices().get({.index = "second"}).body["second"];
  EXPECT_EQ(info["settings"]["index"]["number_of_shards"], "1");
  // An alias reads through to its index: the mapping answer is keyed by the concrete name.
  const Json through_alias = es.indices().get_mapping({.index = "mem"}).body;
  ASSERT_EQ(through_alias.size(), 1u);
  EXPECT_EQ(through_alias.begin().key(), "second");
  EXPECT_THROW(es.indices().delete_({.index = "mem"}), BadRequestError);
  EXPECT_EQ(es.indices().refresh({.index = "memories"}).body["_shards"]["failed"], 0);
  EXPECT_EQ(es.indices().delete_({.index = "second"}).body, (Json{{"acknowledged", true}}));
  EXPECT_THROW(es.indices().delete_({.index = "second"}), NotFoundError);
  EXPECT_THROW(es.indices().refresh({.index = "second"}), NotFoundError);
}

// As the index and update API docs say: a write to a missing index makes it ("the operation
// automatically creates the index"; update: "By default, the index is created automatically if
// it doesn't exist"), a delete never does, and a write with require_alias ("the destination must
// be an index alias") is refused, nothing made, unless its target is an alias.
TEST_F(Documents, WritesMakeAMissingIndexUnlessTheyRequireAnAlias) {
  const Json doc = {{"n", 1}};
  struct Case {
    const char* name;
    std::function<void()> write;
    bool makes_index;
  };
  const Case cases[] = {
      {"index", [&] { es.index({.index = "made", .id = "a", .document = doc}); }, true},
      {"update", [&] { EXPECT_THROW(es.update({.index = "made", .id = "a", .body = {{"doc", doc}}}), NotFoundError); }, true},
      {"bulk index", [&] { es.bulk({.operations = {{{"index", {{"_index", "made"}, {"_id", "a"}}}}, doc}}); }, true},
      {"delete", [&] { EXPECT_THROW(es.delete_({.index = "made", .id = "a"}), NotFoundError); }, false},
      {"index requiring an alias",
       [&] { EXPECT_THROW(es.index({.index = "made", .id = "a", .document = doc, .require_alias = true}), NotFoundError); },
       false},
      {"update requiring an alias",
       [&] {
         EXPECT_THROW(es.update({.index = "made", .id = "a", .body = {{"doc", doc}}, .require_alias = true}), NotFoundError);
       },
       false},
      {"bulk index requiring an alias",
       [&] {
         const Json answer =
             es.bulk({.operations = {{{"index", {{"_index", "made"}, {"_id", "a"}, {"require_alias", true}}}}, doc}}).body;
         EXPECT_EQ(answer["items"][0]["index"]["error"]["type"], "index_not_found_exception");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (server.index_exists("made")) es.indices().delete_({.index = "made"});
    c.write();
    EXPECT_EQ(server.index_exists("made"), c.makes_index);
  }
  // A concrete index is no alias; an alias is written through.
  EXPECT_THROW(es.index({.index = "memories", .id = "a", .document = doc, .require_alias = true}), NotFoundError);
  es.indices().update_aliases({{"actions", Json::array({Json{{"add", {{"index", "memories"}, {"alias", "current"}}}}})}});
  EXPECT_EQ(es.index({.index = "current", .id = "a", .document = doc, .require_alias = true}).body["_index"], "memories");
}

}  // namespace
}  // namespace elasticsearch::testing
