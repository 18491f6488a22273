// The default knowledge-graph builders.
#pragma once

#include "vesk_memory/knowledge/builders/default_builder.hpp"
