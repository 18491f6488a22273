// Two embedders are the same when their vectors are: the same model at the same endpoint and
// of the same width, whichever class (provider) calls it. A record an earlier version wrote
// (no endpoint; "" for the provider's default model) is still read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/json.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace mem0 {
namespace embedder_record_test {
namespace {

using host::Json;

const EmbedderRecord CONFIGURED{.provider = "openai",
                                .model = "text-embedding-3-small",
                                .dims = 8,
                                .endpoint = "https://api.openai.com/v1",
                                .model_by_default = true};

TEST(EmbedderRecord, TheSameVectorsAreTheSameModelEndpointAndWidthWhateverTheProvider) {
  struct Case {
    const char* name;
    Json recorded;
    bool same;
  };
  const Case cases[] = {
      {"another provider calling the same model at the same endpoint",
       {{"provider", "vesk_inference"}, {"model", "text-embedding-3-small"}, {"dims", 8}, {"endpoint", "https://api.openai.com/v1"}},
       true},
      {"another model",
       {{"provider", "openai"}, {"model", "text-embedding-3-large"}, {"dims", 8}, {"endpoint", "https://api.openai.com/v1"}},
       false},
      {"another endpoint",
       {{"provider", "openai"}, {"model", "text-embedding-3-small"}, {"dims", 8}, {"endpoint", "http://10.0.0.1/v1"}},
       false},
      {"computed in process",
       {{"provider", "openai"}, {"model", "text-embedding-3-small"}, {"dims", 8}, {"endpoint", ""}},
       false},
      {"another width",
       {{"provider", "openai"}, {"model", "text-embedding-3-small"}, {"dims", 16}, {"endpoint", "https://api.openai.com/v1"}},
       false},
      {"an earlier version's record of the model",
       {{"provider", "vesk_inference"}, {"model", "text-embedding-3-small"}, {"dims", 8}},
       true},
      {"an earlier version's record of the provider's default model",
       {{"provider", "openai"}, {"model", ""}, {"dims", 8}},
       true},
      {"an earlier version's record of another provider's default model",
       {{"provider", "ollama"}, {"model", ""}, {"dims", 8}},
       false},
      {"an earlier version's record of another model", {{"provider", "openai"}, {"model", "ada"}, {"dims", 8}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<EmbedderRecord> record = EmbedderRecord::from_json(c.recorded);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->same_vectors_as(CONFIGURED), c.same);
    if (c.same) {
      EXPECT_NO_THROW(require_same_embedder("The store", c.recorded, CONFIGURED));
    } else {
      EXPECT_THROW(require_same_embedder("The store", c.recorded, CONFIGURED), EmbedderMismatchError);
    }
  }
  // A configured model named explicitly is not the provider's default an earlier version left as "".
  EmbedderRecord named = CONFIGURED;
  named.model_by_default = false;
  EXPECT_FALSE(EmbedderRecord::from_json({{"provider", "openai"}, {"model", ""}, {"dims", 8}})->same_vectors_as(named));
}

TEST(EmbedderRecord, ARecordReadsBackAsWrittenAndADamagedOneIsNone) {
  EXPECT_EQ(EmbedderRecord::from_json(CONFIGURED.to_json())->to_json(), CONFIGURED.to_json());
  for (const Json& damaged : {Json("x"), Json{{"provider", "openai"}}, Json{{"provider", "openai"}, {"model", "m"}, {"dims", 8}, {"endpoint", 3}}})
    EXPECT_FALSE(EmbedderRecord::from_json(damaged).has_value()) << damaged.dump();
  EXPECT_THROW(require_same_embedder("The store", Json("not a record"), CONFIGURED), EmbedderMismatchError);
}

TEST(EmbedderRecord, AnEndpointIsItsBaseUrlWithCaseFreeSchemeAndHostAndNoTrailingSlash) {
  EXPECT_EQ(vesk_inference::endpoint_identity("HTTPS://Api.OpenAI.com/v1/"), "https://api.openai.com/v1");
  EXPECT_EQ(vesk_inference::endpoint_identity("http://host:8080/V1"), "http://host:8080/V1");
  EXPECT_EQ(vesk_inference::endpoint_identity(""), "");
}

// One record's life on every store: a claim is written with the next write, a second claim
// of another embedder in the process is refused meanwhile, and the record stands once written.
TEST(EmbedderRecordLife, AClaimIsHeldUntilWrittenAndRefusesAnotherEmbedderMeanwhile) {
  EmbedderRecordLife life;
  EXPECT_FALSE(life.recorded("The store", CONFIGURED));
  life.claim("The store", CONFIGURED);
  ASSERT_TRUE(life.unwritten().has_value());
  EmbedderRecord other = CONFIGURED;
  other.model = "text-embedding-3-large";
  EXPECT_THROW(life.recorded("The store", other), EmbedderMismatchError);
  EXPECT_THROW(life.claim("The store", other), EmbedderMismatchError);
  life.written(*life.unwritten());
  EXPECT_FALSE(life.unwritten().has_value());
  EXPECT_TRUE(life.recorded("The store", CONFIGURED));
  EXPECT_THROW(life.recorded("The store", other), EmbedderMismatchError);
}

}  // namespace
}  // namespace embedder_record_test
}  // namespace mem0
