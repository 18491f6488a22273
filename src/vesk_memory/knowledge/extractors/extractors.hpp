// The knowledge extractors: GraphContributionFactory, VeskMiscTextToGraphExtractor,
// TextToGraphKnowledgeSeedResolver.
#pragma once

#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
