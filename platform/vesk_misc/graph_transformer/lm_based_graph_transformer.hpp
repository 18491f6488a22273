// LMBasedGraphTransformer: asks a language model for the nodes and relationships of each text.
//
//   auto transformer = std::make_shared<vesk_misc::LMBasedGraphTransformer>(
//       vesk_misc::LMBasedGraphTransformer::Options{.lm_invoker = lm,
//                                                   .allowed_nodes = {{"Person", "City"}}});
//   auto docs = co_await transformer->convert_to_graph_documents({chunk});
//
// One chat call per chunk, in order: a system prompt describing the answer
// {"nodes": [{"id", "type", "properties"}], "relationships": [{"source", "target", "type",
// "properties"}]} (relationship endpoints name node ids) and the allowed labels, then the
// chunk's text. The call asks for a "json_schema" answer when use_structured_output is set,
// else for "json_object"; `config` is sent as the call's hyperparameters.
// With strict_mode and an allowed list, what lies outside it is dropped: nodes of other types,
// relationships of other types (or triples), and relationships whose endpoint was dropped or
// is missing.
//
// Construction raises:
// - host::TypeError "config must be a mapping, not <type>" for a config that is not a mapping;
// - without lm_invoker, host::ValueError for a missing model_id ("LMBasedGraphTransformer
//   needs an lm_invoker or a model_id"), a model_id of another provider than "openai/" or
//   without a model name, and credentials with neither an API key nor a base URL. Such a
//   model_id gets an OpenAILMInvoker (key and base URL from the credentials).
// convert_to_graph_documents raises host::ValueError "LMBasedGraphTransformer: the model's
// answer is not a JSON object with 'nodes' and 'relationships' lists" for any other answer
// (never an empty graph), and the invoker's errors unchanged.
// NOTE: the transformer keeps nothing between calls; overlapping calls are fine when the
// invoker allows them.
#pragma once

#include <memory>
#include <vector>

#include "host/task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_misc/base_graph_transformer.hpp"
#include "vesk_misc/graph_transformer_options.hpp"

namespace vesk_misc {

class LMBasedGraphTransformer : public BaseGraphTransformer {
 public:
  using Options = LMBasedGraphTransformerOptions;

  explicit LMBasedGraphTransformer(Options options);

  host::Task<std::vector<GraphDocument>> convert_to_graph_documents(
      std::vector<vesk_core::Chunk> chunks) override;

  std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker() const override { return _lm_invoker; }

 private:
  host::Task<GraphDocument> _convert_one(std::string text);

  // Set at construction, never changed.
  const Options _options;
  const std::shared_ptr<vesk_inference::BaseLMInvoker> _lm_invoker;
  const vesk_inference::Message _system_message;  // the prompt, made once
  const host::Json _response_format;
};

}  // namespace vesk_misc
