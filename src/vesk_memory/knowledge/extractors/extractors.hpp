// vesk_memory::knowledge (extractors): GraphContributionFactory, VeskMiscTextToGraphExtractor
// and TextToGraphKnowledgeSeedResolver.
//
//   #include "vesk_memory/knowledge/extractors/extractors.hpp"
//   vesk_memory::knowledge::TextToGraphKnowledgeSeedResolver resolver({.extractor = extractor});
#pragma once

#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
