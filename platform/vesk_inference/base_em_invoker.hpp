// BaseEMInvoker: the embedding invokers' common type, a live object that travels inside a
// configuration payload (host::Value) and is shared by every copy of it.
//
//   std::shared_ptr<BaseEMInvoker> em = std::make_shared<OpenAIEMInvoker>(options);
//   std::vector<double> v = co_await em->invoke("I like tea");
//   auto vs = co_await em->invoke(std::vector<std::string>{"a", "b"}, host::Json{{"dimensions", 8}});
//
// Implementations name their model through model_name() and embed through _invoke().
// NOTE: the invoker must outlive every task its invoke() returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"

namespace vesk_inference {

class BaseEMInvoker : public host::Object {
 public:
  // The embedding model this invoker calls.
  virtual const std::string& model_name() const noexcept = 0;

  // The embedding of `text`. `hyperparameters` (a mapping) apply to this call only, over the
  // invoker's defaults. Raises host::TypeError when `hyperparameters` is not a mapping, and
  // whatever the implementation raises.
  host::Task<std::vector<double>> invoke(std::string text,
                                         std::optional<host::Json> hyperparameters = std::nullopt);
  // One embedding per text, in the order of `texts`, from one model call. An empty list gives
  // an empty list without calling the model. Raises as above, and host::ValueError when the
  // implementation answers with another number of vectors.
  host::Task<std::vector<std::vector<double>>> invoke(
      std::vector<std::string> texts, std::optional<host::Json> hyperparameters = std::nullopt);

 protected:
  // Embeds every text with one model call. `hyperparameters` is a mapping (empty when the
  // call gave none). REQUIRES: `texts` is not empty.
  virtual host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                               host::Json hyperparameters) = 0;
};

}  // namespace vesk_inference
