// vesk_memory::knowledge (builders): build_default_knowledge_client and
// build_default_text_to_graph_extractor, the default knowledge-graph components of a
// configuration.
//
//   #include "vesk_memory/knowledge/builders/builders.hpp"
//   auto knowledge_client = vesk_memory::knowledge::build_default_knowledge_client(config);
#pragma once

#include "vesk_memory/knowledge/builders/default_builder.hpp"
