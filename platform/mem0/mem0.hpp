// The memory library's client surface: the hosted platform's client, the library's local
// set-up and user id, and its usage events.
#pragma once

#include "mem0/answer_bounds.hpp"
#include "mem0/memory_client.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
