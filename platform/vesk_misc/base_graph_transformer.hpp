// BaseGraphTransformer: turns text chunks into graph documents.
//
//   std::vector<vesk_misc::GraphDocument> docs =
//       co_await transformer->convert_to_graph_documents({chunk});
//   if (auto lm = transformer->lm_invoker()) ...   // the language model it asks, if any
//
// NOTE: one instance may receive overlapping calls from its loop.
#pragma once

#include <memory>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_misc/graph_document.hpp"

namespace vesk_misc {

class BaseGraphTransformer {
 public:
  virtual ~BaseGraphTransformer() = default;

  // One document per chunk, in the chunks' order.
  virtual host::Task<std::vector<GraphDocument>> convert_to_graph_documents(
      std::vector<vesk_core::Chunk> chunks) = 0;

  // The language-model invoker the transformer asks, or null when it has none.
  virtual std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker() const { return nullptr; }
};

}  // namespace vesk_misc
