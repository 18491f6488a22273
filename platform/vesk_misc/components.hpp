// The optional components of vesk_misc linked into this program, by name. A component
// registers itself when its object library is linked (CMake option VESK_WITH_KG); code that
// needs it loads it by name and learns then whether it is there.
//
//   vesk_misc::GraphTransformerFactory make =
//       vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
//   std::shared_ptr<vesk_misc::BaseGraphTransformer> transformer = make({.model_id = "m"});
//
//   vesk_misc::ScopedGraphTransformerOverride gone(vesk_misc::LM_BASED_GRAPH_TRANSFORMER, {});
//   // ... load_graph_transformer(LM_BASED_GRAPH_TRANSFORMER) now raises ImportError
//
// NOTE: thread-safe. Registrations run during static initialisation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_misc/base_graph_transformer.hpp"
#include "vesk_misc/graph_transformer_options.hpp"

namespace vesk_misc {

// The language-model graph transformer.
inline constexpr std::string_view LM_BASED_GRAPH_TRANSFORMER = "LMBasedGraphTransformer";

// Makes a transformer from its settings; raises what the transformer's constructor raises.
using GraphTransformerFactory =
    std::function<std::shared_ptr<BaseGraphTransformer>(LMBasedGraphTransformerOptions)>;

// Registers `factory` under `name`, replacing an earlier registration.
void register_graph_transformer(std::string name, GraphTransformerFactory factory);

// The factory registered under `name`. Raises host::ImportError
// "vesk_misc component '<name>' is not linked into this program (build with VESK_WITH_KG=ON)"
// when there is none.
GraphTransformerFactory load_graph_transformer(std::string_view name);

// For tests: replaces (or, with an empty factory, removes) the registration of `name` for its
// own lifetime and puts back exactly what was there.
class ScopedGraphTransformerOverride {
 public:
  ScopedGraphTransformerOverride(std::string name, GraphTransformerFactory replacement);
  ~ScopedGraphTransformerOverride();
  ScopedGraphTransformerOverride(const ScopedGraphTransformerOverride&) = delete;
  ScopedGraphTransformerOverride& operator=(const ScopedGraphTransformerOverride&) = delete;

 private:
  std::string _name;
  std::optional<GraphTransformerFactory> _previous;  // absent: nothing was registered
};

}  // namespace vesk_misc
