/*
 * Settles everything that can fail on bad settings in the constructor: it picks or builds the
 * invoker, then prepares the system message and response format that the calls share. A conversion
 * walks the chunks one at a time, and each chunk becomes a two-message chat call whose output goes
 * to read_graph_answer. Calls only read the members, so they share no changing state here.
 */
#include "vesk_misc/graph_transformer/lm_based_graph_transformer.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_misc/graph_transformer/graph_answer.hpp"

namespace vesk_misc {
namespace {

constexpr std::string_view OPENAI_PREFIX = "openai/";

// A credentials entry that is a non-blank text.
std::optional<std::string> usable_text(const host::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (host::py_strip(text).empty()) return std::nullopt;
  return text;
}

// The invoker a model id stands for, built from the credentials.
std::shared_ptr<vesk_inference::BaseLMInvoker> invoker_for(const std::string& model_id,
                                                           const std::optional<host::Json>& credentials) {
  std::string model_name = model_id;
  // "openai/m" gives "m" and a bare "m" stays, while "other/m" is refused. Only the prefix is cut,
  // so "openai/a/b" names the model "a/b".
  if (model_id.starts_with(OPENAI_PREFIX)) {
    model_name = model_id.substr(OPENAI_PREFIX.size());
  } else if (model_id.find('/') != std::string::npos) {
    throw host::ValueError("LMBasedGraphTransformer cannot build a model for '" + model_id +
                           "': without an lm_invoker only OpenAI models ('openai/<name>' or a "
                           "bare name) are supported");
  }
  if (host::py_strip(model_name).empty()) {
    throw host::ValueError("LMBasedGraphTransformer: model_id '" + model_id + "' names no model");
  }

  vesk_inference::OpenAILMInvoker::Options invoker_options{.model_name = model_name};
  if (credentials && credentials->is_string()) {
    invoker_options.api_key = usable_text(*credentials);
  } else if (credentials && credentials->is_object()) {
    if (auto key = credentials->find("api_key"); key != credentials->end()) {
      invoker_options.api_key = usable_text(*key);
    }
    if (auto url = credentials->find("base_url"); url != credentials->end()) {
      invoker_options.base_url = usable_text(*url);
    }
  }
  // Blank or non-text entries were turned into absent ones above, so they end here too. A base URL
  // alone is enough, and requests then carry no key.
  if (!invoker_options.api_key && !invoker_options.base_url) {
    throw host::ValueError("LMBasedGraphTransformer: model_id '" + model_id +
                           "' needs credentials with an API key or a base URL");
  }
  return std::make_shared<vesk_inference::OpenAILMInvoker>(std::move(invoker_options));
}

std::shared_ptr<vesk_inference::BaseLMInvoker> resolve_invoker(const LMBasedGraphTransformerOptions& options) {
  // Checked before the early return, so a bad config raises even when an lm_invoker is given;
  // model_id and credentials are then not read.
  if (options.config && !options.config->is_null() && !options.config->is_object()) {
    throw host::TypeError("config must be a mapping, not " +
                          std::string(host::py_type_name(*options.config)));
  }
  if (options.lm_invoker) return options.lm_invoker;
  if (!options.model_id) {
    throw host::ValueError("LMBasedGraphTransformer needs an lm_invoker or a model_id");
  }
  return invoker_for(*options.model_id, options.credentials);
}

host::Json response_format(bool structured) {
  if (!structured) return {{"type", "json_object"}};
  return {{"type", "json_schema"},
          {"json_schema", {{"name", "knowledge_graph"}, {"schema", detail::graph_answer_schema()}}}};
}

}  // namespace

// Members are initialised in the order the class declares them. _options must stay first there,
// because the other three are made from it after `options` has been moved from.
LMBasedGraphTransformer::LMBasedGraphTransformer(Options options)
    : _options(std::move(options)),
      _lm_invoker(resolve_invoker(_options)),
      _system_message(vesk_inference::Message::system(detail::graph_system_prompt(_options))),
      _response_format(response_format(_options.use_structured_output)) {}

host::Task<std::vector<GraphDocument>> LMBasedGraphTransformer::convert_to_graph_documents(
    std::vector<vesk_core::Chunk> chunks) {
  std::vector<GraphDocument> documents;
  documents.reserve(chunks.size());
  for (auto& chunk : chunks) {
    // A chunk without content is sent as empty text, which keeps one document per chunk. Each call
    // is awaited before the next starts, and an error ends the whole conversion without returning
    // the earlier documents.
    documents.push_back(co_await _convert_one(std::move(chunk.content).value_or("")));
  }
  co_return documents;
}

host::Task<GraphDocument> LMBasedGraphTransformer::_convert_one(std::string text) {
  std::vector<vesk_inference::Message> messages;
  messages.reserve(2);
  // Copied, not moved: overlapping and later calls use the same message.
  messages.push_back(_system_message);
  messages.push_back(vesk_inference::Message::user(std::move(text)));
  vesk_inference::LMInvokeOptions call{.response_format = _response_format};
  // A JSON null config passes construction and counts as none.
  if (_options.config && _options.config->is_object()) call.hyperparameters = *_options.config;
  vesk_inference::LMOutput output = co_await _lm_invoker->invoke(std::move(messages), std::move(call));
  co_return detail::read_graph_answer(std::move(output.structured_output), output.text, _options);
}

}  // namespace vesk_misc
