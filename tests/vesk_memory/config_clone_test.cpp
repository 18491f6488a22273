/*
 * Checks the cloning of a config payload that holds live objects such as invokers, which have to
 * be shared while the maps around them are copied. The split functions return a copy without those
 * fields plus a list of what was detached, and the restore functions put such a list back into a
 * payload. Cloning gives the combined result, with recognised fields placed last in their map.
 * That move makes key order a useful signal: a field that keeps its position was treated as
 * ordinary data. Provider sections are matched by provider name, the knowledge graph by its path.
 */
#include "vesk_memory/configuration/shared.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/keys.hpp"
#include "support/live_object.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using Live = test_support::LiveObject;

// Builds the usual section shape, with provider first and config second, so that key order checks
// have a known start.
Value section(std::string provider, Value config) {
  return Value::map({{"provider", std::move(provider)}, {"config", std::move(config)}});
}

TEST(CloneMemoryConfigPayload, EmptySourceGivesNewEmptyMapsAndNothingPreserved) {
  // The parentheses with an explicit Map give an empty map rather than a null value, which the
  // clone function would refuse.
  const Value empty(Value::Map{});
  EXPECT_EQ(clone_memory_config_payload(empty), empty);
  auto [provider_copy, provider_fields] = split_non_copyable_provider_fields(empty);
  auto [option_copy, option_fields] = split_non_copyable_backend_option_fields(empty);
  EXPECT_EQ(provider_copy, empty);
  EXPECT_EQ(option_copy, empty);
  EXPECT_TRUE(provider_fields.empty());
  EXPECT_TRUE(option_fields.empty());
}

// The source mixes the live fields with plain ones, component first and invoker third, so that
// both the sharing and the new order can be seen.
TEST(CloneMemoryConfigPayload, LlmInvokerAndComponentStaySharedMoveLastAndTheSourceIsUntouched) {
  auto invoker = std::make_shared<Live>();
  auto component = std::make_shared<Live>();
  const Value source = Value::map(
      {{"llm", section("vesk_inference", Value::map({{"lm_component", component},
                                                     {"model", "m"},
                                                     {"lm_invoker", invoker},
                                                     {"temperature", 0.1}}))}});

  Value clone = clone_memory_config_payload(source);

  Value& config = clone["llm"]["config"];
  // Plain keys keep their source order and the live fields follow in a fixed order, invoker before
  // component, even though the source had the component first.
  EXPECT_EQ(keys_of(config), (Keys{"model", "temperature", "lm_invoker", "lm_component"}));
  EXPECT_EQ(config.at("lm_invoker").as_object(), invoker);
  EXPECT_EQ(config.at("lm_component").as_object(), component);
  EXPECT_EQ(keys_of(clone.at("llm")), (Keys{"provider", "config"}));

  // Every map of the clone is its own: writing into them leaves the source as it was.
  config.as_map().insert_or_assign("model", "changed");
  // Writes at section level as well as in the config, because a copy that was deep in one place
  // and shared in the other would pass a single check.
  clone["llm"].as_map().insert_or_assign("extra", 1);
  const Value& source_config = source.at("llm").at("config");
  EXPECT_EQ(keys_of(source_config), (Keys{"lm_component", "model", "lm_invoker", "temperature"}));
  EXPECT_EQ(source_config.at("model"), Value("m"));
  EXPECT_FALSE(source.at("llm").contains("extra"));
  EXPECT_EQ(source_config.at("lm_invoker").as_object(), invoker);
}

// Neither case nor spaces are normalised when a provider is matched. For these near misses the
// invoker stays an ordinary field, so it keeps its place ahead of model instead of moving behind
// it.
TEST(CloneMemoryConfigPayload, ProviderNamesCompareExactly) {
  for (const char* provider : {"openai", "VESK_INFERENCE", " vesk_inference"}) {
    SCOPED_TRACE(provider);
    const Value source = Value::map(
        {{"llm", section(provider, Value::map({{"lm_invoker", std::make_shared<Live>()},
                                               {"model", "m"}}))}});
    EXPECT_TRUE(split_non_copyable_provider_fields(source).second.empty());
    EXPECT_EQ(keys_of(clone_memory_config_payload(source).at("llm").at("config")),
              (Keys{"lm_invoker", "model"}));
  }
}

TEST(CloneMemoryConfigPayload, SectionsOfOtherShapesAreCopiedWithNothingDetached) {
  // The invoker comes before model here so that detaching it by mistake would change the key
  // order.
  const Value invoker_first = Value::map({{"lm_invoker", std::make_shared<Live>()}, {"model", "m"}});
  const std::vector<Value> shapes = {
      Value(),
      Value("text"),
      Value::list({1, 2}),
      Value::map({{"provider", "vesk_inference"}}),
      Value::map({{"provider", "vesk_inference"}, {"config", "not a map"}}),
      // Beside "provider" and "config" instead of inside "config".
      Value::map({{"lm_invoker", std::make_shared<Live>()},
                  {"provider", "vesk_inference"},
                  {"config", Value::map({{"model", "m"}})}}),
      Value::map({{"provider", Value()}, {"config", invoker_first}}),
  };
  for (const Value& shape : shapes) {
    // The sibling key after the section checks that an unusual shape does not stop the rest of the
    // payload from being copied.
    const Value source = Value::map({{"llm", shape}, {"after", 1}});
    EXPECT_TRUE(split_non_copyable_provider_fields(source).second.empty());
    const Value clone = clone_memory_config_payload(source);
    EXPECT_EQ(clone, source);
    // Key order is compared separately for the shapes that are maps; null, text and list have no
    // keys to compare.
    if (shape.is_map()) {
      EXPECT_EQ(keys_of(clone.at("llm")), keys_of(shape));
    }
  }
}

// What counts is whether the key is present, not whether its value is null. A null lm_invoker is
// recorded, removed and put back, while the missing lm_component must not appear in the clone as a
// null.
TEST(CloneMemoryConfigPayload, NullFieldIsDetachedAndRestoredAbsentFieldStaysAbsent) {
  const Value source = Value::map(
      {{"llm", section("vesk_inference", Value::map({{"lm_invoker", Value()}, {"model", "m"}}))}});
  auto [copyable, preserved] = split_non_copyable_provider_fields(source);
  // Must be an ASSERT, since the lines below index into the list and would read past its end if it
  // were empty.
  ASSERT_EQ(preserved.size(), 1u);
  EXPECT_EQ(preserved[0].section_key, "llm");
  EXPECT_EQ(preserved[0].field_name, "lm_invoker");
  EXPECT_TRUE(preserved[0].value.is_null());
  EXPECT_EQ(keys_of(copyable.at("llm").at("config")), (Keys{"model"}));

  const Value clone = clone_memory_config_payload(source);
  EXPECT_EQ(keys_of(clone.at("llm").at("config")), (Keys{"model", "lm_invoker"}));
  EXPECT_TRUE(clone.at("llm").at("config").at("lm_invoker").is_null());
  EXPECT_FALSE(clone.at("llm").at("config").contains("lm_component"));
}

// Two sections with different providers hold the same invoker. Both clones must point at that one
// object, so the sharing between sections survives the copy.
TEST(CloneMemoryConfigPayload, EmbeddingAndSimilarityRerankerShareOneEmbeddingInvoker) {
  auto em = std::make_shared<Live>();
  const Value source = Value::map(
      {{"embedding", section("vesk_inference", Value::map({{"em_invoker", em}, {"model", "e"}}))},
       {"reranker", section("vesk_retrieval_similarity",
                            Value::map({{"em_invoker", em}, {"top_k", 5}}))}});
  const Value clone = clone_memory_config_payload(source);
  EXPECT_EQ(clone.at("embedding").at("config").at("em_invoker").as_object(), em);
  EXPECT_EQ(clone.at("reranker").at("config").at("em_invoker").as_object(), em);
  // In the source em_invoker came before top_k; the swapped order shows that the similarity
  // provider's invoker was detached and restored too.
  EXPECT_EQ(keys_of(clone.at("reranker").at("config")), (Keys{"top_k", "em_invoker"}));
  EXPECT_EQ(keys_of(clone), (Keys{"embedding", "reranker"}));
}

// The text_to_graph map has no provider or config level; its invoker sits directly among the
// options. It starts in the middle and must end up last, also when the clone itself is cloned
// again.
TEST(CloneMemoryConfigPayload, KnowledgeGraphInvokerSurvivesCloneOfAClone) {
  auto lm = std::make_shared<Live>();
  const Value source = Value::map(
      {{"knowledge_graph",
        Value::map({{"text_to_graph", Value::map({{"model_id", "openai/m"},
                                                  {"lm_invoker", lm},
                                                  {"strict_mode", true}})},
                    {"graph_data_store", Value::map({{"uri", "bolt://x"}})}})}});

  Value first = clone_memory_config_payload(source);
  const Value second = clone_memory_config_payload(source);
  const Value of_clone = clone_memory_config_payload(first);

  // The cast gives all three pointers the same type. The first clone is not const, and a braced
  // list of mixed pointer types would not compile.
  for (const Value* clone : {static_cast<const Value*>(&first), &second, &of_clone}) {
    const Value& t2g = clone->at("knowledge_graph").at("text_to_graph");
    EXPECT_EQ(t2g.at("lm_invoker").as_object(), lm);
    EXPECT_EQ(keys_of(t2g), (Keys{"model_id", "strict_mode", "lm_invoker"}));
    EXPECT_EQ(keys_of(clone->at("knowledge_graph")), (Keys{"text_to_graph", "graph_data_store"}));
  }
  // Writes two levels down, then checks the value, the key order and the invoker of the source, so
  // a shared inner map would be noticed.
  first["knowledge_graph"]["text_to_graph"].as_map().insert_or_assign("strict_mode", false);
  const Value& source_t2g = source.at("knowledge_graph").at("text_to_graph");
  EXPECT_EQ(source_t2g.at("strict_mode"), Value(true));
  EXPECT_EQ(keys_of(source_t2g), (Keys{"model_id", "lm_invoker", "strict_mode"}));
  EXPECT_EQ(source_t2g.at("lm_invoker").as_object(), lm);
}

TEST(CloneMemoryConfigPayload, KnowledgeGraphWithoutAnInvokerIsAPlainCopy) {
  // Covers a missing text_to_graph, one that is text instead of a map, and a map without an
  // invoker. None of them may yield a detached field or cause an error.
  const std::vector<Value> options = {
      Value::map({{"graph_data_store", Value::map({{"uri", "bolt://x"}})}}),
      Value::map({{"text_to_graph", "off"}}),
      Value::map({{"text_to_graph", Value::map({{"model_id", "m"}, {"strict_mode", true}})}}),
  };
  for (const Value& option : options) {
    const Value source = Value::map({{"knowledge_graph", option}});
    EXPECT_TRUE(split_non_copyable_backend_option_fields(source).second.empty());
    const Value clone = clone_memory_config_payload(source);
    EXPECT_EQ(clone, source);
    // Just the third option has a map at this path, so it alone has a key order to compare.
    if (const Value* t2g = get_nested_dict(clone, {"knowledge_graph", "text_to_graph"})) {
      EXPECT_EQ(keys_of(*t2g), (Keys{"model_id", "strict_mode"}));
    }
  }
}

// Three separate live objects are used so that restoring one into the wrong place would fail the
// identity checks. The provider sections and the knowledge graph go through different split
// functions, and neither may undo the other's work.
TEST(CloneMemoryConfigPayload, SectionsAndKnowledgeGraphInOneClone) {
  auto em = std::make_shared<Live>();
  auto lm = std::make_shared<Live>();
  auto kg_lm = std::make_shared<Live>();
  const Value source = Value::map(
      {{"memory_store", section("elasticsearch", Value::map({{"host", "h"}}))},
       {"embedding", section("vesk_inference", Value::map({{"em_invoker", em}}))},
       {"llm", section("vesk_inference", Value::map({{"lm_invoker", lm}}))},
       {"knowledge_graph", Value::map({{"text_to_graph", Value::map({{"lm_invoker", kg_lm}})}})}});
  const Value clone = clone_memory_config_payload(source);
  EXPECT_EQ(clone, source);
  // Fields move within their own map, but the sections themselves keep their root order.
  EXPECT_EQ(keys_of(clone), (Keys{"memory_store", "embedding", "llm", "knowledge_graph"}));
  EXPECT_EQ(clone.at("embedding").at("config").at("em_invoker").as_object(), em);
  EXPECT_EQ(clone.at("llm").at("config").at("lm_invoker").as_object(), lm);
  EXPECT_EQ(clone.at("knowledge_graph").at("text_to_graph").at("lm_invoker").as_object(), kg_lm);
}

TEST(CloneMemoryConfigPayload, NonMapSourceIsATypeError) {
  // The list holding a map checks that the root itself has to be a map; a map further inside does
  // not help.
  for (const Value& source : {Value(), Value::list({Value::map({})}), Value("llm")}) {
    EXPECT_THROW(clone_memory_config_payload(source), host::TypeError);
    EXPECT_THROW(split_non_copyable_provider_fields(source), host::TypeError);
  }
}

TEST(RestoreNonCopyableFields, MissingPlacesAreCreated) {
  auto lm = std::make_shared<Live>();
  Value payload(Value::Map{});
  // Changes the payload in place. Both missing levels, llm and config, are created, but no
  // provider key is invented, so the section holds config alone.
  restore_non_copyable_provider_fields(payload, {{"llm", "lm_invoker", Value(lm)}});
  EXPECT_EQ(keys_of(payload.at("llm")), (Keys{"config"}));
  EXPECT_EQ(keys_of(payload.at("llm").at("config")), (Keys{"lm_invoker"}));
  EXPECT_EQ(payload.at("llm").at("config").at("lm_invoker").as_object(), lm);

  // The text "off" stands where the path needs a map. Restoring replaces it with one, so the
  // invoker is not lost.
  Value options = Value::map({{"knowledge_graph", "off"}});
  restore_non_copyable_backend_option_fields(
      options, {{{"knowledge_graph", "text_to_graph"}, "lm_invoker", Value(lm)}});
  EXPECT_EQ(options.at("knowledge_graph").at("text_to_graph").at("lm_invoker").as_object(), lm);
}

}  // namespace
}  // namespace vesk_memory::builder
