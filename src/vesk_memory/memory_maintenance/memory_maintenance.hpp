// The public entry of scheduled vector-memory maintenance.
#pragma once

#include "vesk_memory/memory_maintenance/job.hpp"
#include "vesk_memory/memory_maintenance/run_result.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
