// HashingEMInvoker: a local, deterministic embedding invoker that needs no model and no network.
//
//   auto em = std::make_shared<vesk_inference::HashingEMInvoker>();
//   std::vector<double> v = co_await em->invoke("I like green tea");
//
// A text's vector is its bag of words hashed into `dimensions` slots: words are runs of letters
// and digits (any non-ASCII byte counts as a letter), lower-cased; each adds +1 or -1 (a hashed
// sign) to its hashed slot, and the vector is scaled to unit length. Texts that share words
// therefore score higher under cosine similarity than texts that share none, and the same text
// always gets the same vector. It captures word overlap only: no synonyms ("car" and
// "automobile" are unrelated), no word order, no stemming ("tea" and "teas" differ), and
// distinct words may collide in one slot. A text without words (or whose signs cancel) gets one
// slot of its own, so it matches only itself.
// The hyperparameter "dimensions" (a positive integer) overrides the width for one call.
// NOTE: stateless; safe to call from any thread or loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_em_invoker.hpp"

namespace vesk_inference {

struct HashingEMInvokerOptions {
  std::string model_name = "local-hashing-bow";
  std::size_t dimensions = 256;
};

class HashingEMInvoker : public BaseEMInvoker {
 public:
  using Options = HashingEMInvokerOptions;

  // Throws host::ValueError "dimensions must be a positive integer" when dimensions is 0.
  explicit HashingEMInvoker(Options options = {});

  std::string type_name() const override { return "HashingEMInvoker"; }
  const std::string& model_name() const noexcept override { return _options.model_name; }
  std::size_t dimensions() const noexcept { return _options.dimensions; }
  bool computes_locally() const noexcept override { return true; }

  // The vector of `text` at width `dimensions`. REQUIRES: dimensions > 0.
  static std::vector<double> embed(std::string_view text, std::size_t dimensions);
  // The words `embed` hashes, in text order.
  static std::vector<std::string> words_of(std::string_view text);

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts,
                                                       host::Json hyperparameters,
                                                       host::Json trace_attributes) override;

 private:
  Options _options;
};

}  // namespace vesk_inference
