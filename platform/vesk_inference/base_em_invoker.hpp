// BaseEMInvoker: the embedding invokers' common type, a live object that travels inside a
// configuration payload (host::Value) and is shared by every copy of it.
//
//   std::shared_ptr<BaseEMInvoker> em = std::make_shared<OpenAIEMInvoker>(options);
//   std::vector<double> v = co_await em->invoke("I like tea");
//   auto vs = co_await em->invoke(std::vector<std::string>{"a", "b"}, host::Json{{"dimensions", 8}},
//                                 host::Json{{"team", "search"}});
//
// Implementations name their model through model_name() and embed through _invoke().
// NOTE: the invoker must outlive every task its invoke() returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"

namespace vesk_inference {

// `base_url` as an endpoint's identity: the scheme and host lower-cased, trailing "/" dropped
// ("HTTPS://Api.Example/v1/" and "https://api.example/v1" are one endpoint).
std::string endpoint_identity(std::string_view base_url);

class BaseEMInvoker : public host::Object {
 public:
  // The embedding model this invoker calls.
  virtual const std::string& model_name() const noexcept = 0;
  // Whether invoke() is computation in this process that never waits on I/O and takes
  // microseconds, so a caller may await it on its own loop instead of handing it elsewhere.
  virtual bool computes_locally() const noexcept { return false; }
  // The service the model is called at, as endpoint_identity() reads a base URL: two invokers
  // of one model at one endpoint give the same vectors, whatever their class. "" (the
  // default): a model computed in this process.
  virtual std::string endpoint() const { return ""; }

  // The embedding of `text`. `hyperparameters` (a mapping) apply to this call only, over the
  // invoker's defaults. `trace_attributes` (a mapping) describe this call to whoever traces
  // it; they change nothing of the embedding. Raises host::TypeError "<name> must be a
  // mapping" when either is given and not a mapping, and whatever the implementation raises.
  host::Task<std::vector<double>> invoke(std::string text,
                                         std::optional<host::Json> hyperparameters = std::nullopt,
                                         std::optional<host::Json> trace_attributes = std::nullopt);
  // One embedding per text, in the order of `texts`, from one model call. An empty list gives
  // an empty list without calling the model. Raises as above, and EmbeddingAnswerError (a
  // host::ValueError, its library cause "the embedder answered <n> vectors for <m> inputs") when
  // the implementation answers with another number of vectors.
  host::Task<std::vector<std::vector<double>>> invoke(
      std::vector<std::string> texts, std::optional<host::Json> hyperparameters = std::nullopt,
      std::optional<host::Json> trace_attributes = std::nullopt);

 protected:
  // Embeds every text with one model call. `hyperparameters` and `trace_attributes` are
  // mappings (empty when the call gave none). REQUIRES: `texts` is not empty.
  virtual host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                               host::Json hyperparameters,
                                                               host::Json trace_attributes) = 0;
};

}  // namespace vesk_inference
