// The knowledge records offered to host code. KnowledgeDeleteTarget is reached through
// "vesk_memory/knowledge/models/schema.hpp" only.
#pragma once

#include "vesk_memory/knowledge/models/schema.hpp"
