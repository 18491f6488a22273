// vesk_memory::knowledge (stores): GraphDataStoreKnowledgeClient, the knowledge client over a
// graph data store.
//
//   #include "vesk_memory/knowledge/stores/stores.hpp"
//   auto client = std::make_shared<vesk_memory::knowledge::GraphDataStoreKnowledgeClient>(store);
#pragma once

#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
