// FakeGraphTransformer: a graph transformer with scripted documents that records its chunks,
// and ReleasableLMInvoker, an invoker that counts release_resources calls.
//
//   auto transformer = std::make_shared<FakeGraphTransformer>();
//   transformer->documents = {{.nodes = {{.id = "Ana", .type = "Person"}}}};
//   ... co_await extractor.extract(...) ...
//   EXPECT_EQ(transformer->chunks.at(0).content, "user: hi");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "support/fake_lm_invoker.hpp"
#include "vesk_misc/base_graph_transformer.hpp"

namespace vesk_memory::knowledge::testing {

class ReleasableLMInvoker : public test_support::FakeLMInvoker,
                            public vesk_inference::ReleaseResourcesCapability {
 public:
  void release_resources() override { ++releases; }
  int releases = 0;
};

class FakeGraphTransformer : public vesk_misc::BaseGraphTransformer {
 public:
  // Returned by every call.
  std::vector<vesk_misc::GraphDocument> documents;
  // The invoker lm_invoker() reports; may be changed between calls.
  std::shared_ptr<vesk_inference::BaseLMInvoker> invoker;
  // Every chunk received, in order.
  std::vector<vesk_core::Chunk> chunks;
  int calls = 0;

  host::Task<std::vector<vesk_misc::GraphDocument>> convert_to_graph_documents(
      std::vector<vesk_core::Chunk> received) override {
    ++calls;
    chunks.insert(chunks.end(), received.begin(), received.end());
    co_return documents;
  }

  std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker() const override { return invoker; }
};

}  // namespace vesk_memory::knowledge::testing
