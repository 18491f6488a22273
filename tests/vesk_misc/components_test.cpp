/*
 * Checks how graph transformers are looked up by name: what a linked name yields, what a missing
 * one raises, and how a scoped override changes the answer while it lives. A successful lookup
 * returns a factory, which is then called with options to build the transformer. A dynamic_cast
 * tells which class came out. The override tests keep the scoped object in an inner block, so that
 * its destructor has run before the last lookup.
 */
#include "vesk_misc/components.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "host/errors.hpp"
#include "support/fake_lm_invoker.hpp"
#include "vesk_misc/graph_transformer/lm_based_graph_transformer.hpp"

namespace vesk_misc {
namespace {

class NamedTransformer : public BaseGraphTransformer {
 public:
  host::Task<std::vector<GraphDocument>> convert_to_graph_documents(std::vector<vesk_core::Chunk>) override {
    co_return std::vector<GraphDocument>{};
  }
};

TEST(GraphTransformerComponents, LinkedTransformerIsFound) {
  auto lm = std::make_shared<test_support::FakeLMInvoker>();
  auto transformer = load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER)({.lm_invoker = lm});
  ASSERT_NE(dynamic_cast<LMBasedGraphTransformer*>(transformer.get()), nullptr);
  EXPECT_EQ(transformer->lm_invoker(), lm);
}

TEST(GraphTransformerComponents, RemovedComponentRaisesImportErrorUntilTheOverrideEnds) {
  {
    // An empty factory makes the name count as not linked, so the lookup itself throws before any
    // options are passed.
    ScopedGraphTransformerOverride removed(std::string(LM_BASED_GRAPH_TRANSFORMER), {});
    try {
      load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER);
      FAIL() << "no error";
    } catch (const host::ImportError& error) {
      EXPECT_EQ(error.message(),
                "vesk_misc component 'LMBasedGraphTransformer' is not linked into this program "
                "(build with VESK_WITH_KG=ON)");
    }
  }
  EXPECT_NO_THROW(load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER));
}

TEST(GraphTransformerComponents, OverrideReplacesAndRestores) {
  {
    ScopedGraphTransformerOverride replaced(std::string(LM_BASED_GRAPH_TRANSFORMER),
                                            [](LMBasedGraphTransformerOptions) -> std::shared_ptr<BaseGraphTransformer> {
                                              return std::make_shared<NamedTransformer>();
                                            });
    // Empty options are enough because the replacement ignores them; the real transformer refuses
    // options with neither an invoker nor a model id.
    auto transformer = load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER)({});
    EXPECT_NE(dynamic_cast<NamedTransformer*>(transformer.get()), nullptr);
  }
  auto lm = std::make_shared<test_support::FakeLMInvoker>();
  auto transformer = load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER)({.lm_invoker = lm});
  EXPECT_NE(dynamic_cast<LMBasedGraphTransformer*>(transformer.get()), nullptr);
}

TEST(GraphTransformerComponents, UnknownNameRaisesImportError) {
  EXPECT_THROW(load_graph_transformer("NoSuchTransformer"), host::ImportError);
}

}  // namespace
}  // namespace vesk_misc
