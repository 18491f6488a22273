// Links LMBasedGraphTransformer into the component registry. This file and the transformer
// form the object library that VESK_WITH_KG adds to every program: being an object file rather
// than an archive member, it is never dropped by the linker, so the registration always runs.
#include <memory>

#include "vesk_misc/components.hpp"
#include "vesk_misc/graph_transformer/lm_based_graph_transformer.hpp"

namespace vesk_misc {
namespace {

const bool registered = [] {
  register_graph_transformer(std::string(LM_BASED_GRAPH_TRANSFORMER),
                             [](LMBasedGraphTransformerOptions options) -> std::shared_ptr<BaseGraphTransformer> {
                               return std::make_shared<LMBasedGraphTransformer>(std::move(options));
                             });
  return true;
}();

}  // namespace
}  // namespace vesk_misc
