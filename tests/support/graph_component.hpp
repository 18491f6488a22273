// Whether this build links the language-model graph transformer, which every test over the
// knowledge-graph road needs; a build without it (CMake option VESK_WITH_KG off) skips them.
//
//   if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
#pragma once

#include "host/errors.hpp"
#include "vesk_misc/components.hpp"

namespace test_support {

inline constexpr const char* NO_GRAPH_COMPONENT = "built without the knowledge-graph component";

inline bool graph_component_linked() {
  try {
    (void)vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
    return true;
  } catch (const host::ImportError&) {
    return false;
  }
}

}  // namespace test_support
