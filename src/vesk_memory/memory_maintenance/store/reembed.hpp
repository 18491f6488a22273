// The one call that moves a memory store to another embedder, keeping every memory's id, text,
// owners, metadata, creation and update times and history (mem0/memory/reembed.hpp).
//
//   MemoryManager moved({.config = new_config});   // the new embedder, a new collection or file
//   ReembedReport report = co_await reembed_memory_store(old_config, moved.memory_client());
//   // then every manager is configured with new_config
//
// `source` is the configuration of the store as it is (public or native shape; its embedder is
// not used, nor needed); `target` the memory client of a manager of the in-process engine built
// with the new embedder over another store of the embedded or Elasticsearch road, keeping the
// source's history file. The target is started if it was not. Stopped anywhere (a kill, an
// error), the call is made again and goes on: rows moved stay moved.
//
// The source is checked before anything is made or moved, and kept from its writers while it
// moves: an embedded source is held by the move alone; an Elasticsearch source's index refuses
// writes for the move's duration (a write block, lifted at its end; one found there is named
// and left: reembed_elasticsearch_source.hpp). A source with no memories is a warning.
//
// Raises host::ValueError for a source store of another road, a wrong source (named, with
// what to do) or a target that is not the in-process engine, host::PermissionError for an
// Elasticsearch source the cluster does not let the move block, and mem0::reembed_rows'
// errors; MemoryConfigurationError when the target store records another embedder than its
// manager's.
#pragma once

#include <cstddef>
#include <memory>

#include "host/task.hpp"
#include "mem0/memory/reembed.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::memory_maintenance {

host::Task<mem0::ReembedReport> reembed_memory_store(builder::MemoryConfigInput source,
                                                     std::shared_ptr<clients::BaseMemoryClient> target,
                                                     mem0::ReembedObserver observer = {},
                                                     std::size_t batch_size = mem0::DEFAULT_REEMBED_BATCH_SIZE);

}  // namespace vesk_memory::memory_maintenance
