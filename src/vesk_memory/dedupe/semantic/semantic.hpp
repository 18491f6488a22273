// Semantic vector-memory deduplication implementation.
//
// Exports nothing: include helpers.hpp, models.hpp and strategy.hpp of this folder by their
// full paths.
#pragma once
