// The public entry of scheduled vector-memory maintenance.
#pragma once

#include "vesk_memory/memory_maintenance/settings.hpp"
