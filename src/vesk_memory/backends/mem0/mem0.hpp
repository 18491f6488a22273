// vesk_memory::backends (engine backend): Mem0BackendAdapter, the adapter that builds the
// in-process engine client from a configuration.
//
//   #include "vesk_memory/backends/mem0/mem0.hpp"
//   vesk_memory::backends::Mem0BackendAdapter adapter;
#pragma once

#include "vesk_memory/backends/mem0/adapter.hpp"
