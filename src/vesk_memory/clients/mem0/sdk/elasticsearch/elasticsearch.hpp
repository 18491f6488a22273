// vesk_memory::clients (the in-process engine's Elasticsearch store): ElasticsearchDB, the
// engine's vector store over one Elasticsearch index, the store's editable defaults, and
// migrate_memory_index, the online move of an index of an earlier layout to this version's.
// Loaded on use: neither the root header nor the engine client's header includes it.
//
//   #include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch.hpp"
//   auto store = vesk_memory::clients::ElasticsearchDB::from_options(options);
#pragma once

#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"
