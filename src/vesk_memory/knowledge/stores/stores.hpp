// The package's export: the graph knowledge client.
#pragma once

#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
