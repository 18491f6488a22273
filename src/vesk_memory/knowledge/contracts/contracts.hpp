// vesk_memory::knowledge (contracts): BaseKnowledgeClient, BaseKnowledgeSeedResolver and
// BaseTextToGraphExtractor, with their argument structs.
//
//   #include "vesk_memory/knowledge/contracts/contracts.hpp"
//   auto facts = co_await knowledge_client->traverse({.seeds = seeds, .user_id = "u"});
#pragma once

#include "vesk_memory/knowledge/contracts/base.hpp"
