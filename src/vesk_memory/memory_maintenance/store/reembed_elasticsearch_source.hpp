// The Elasticsearch store a move to another embedder reads (memory_maintenance/store/reembed.hpp):
// checked before anything moves, and kept from its writers while its memories move.
//
//   ReembedElasticsearchSource source(options);   // a wrong source raises here, naming it
//   source.hold_writes();                         // the index refuses writes from now on
//   ... the rows of source.store() move ...
//   source.release_writes();                      // lifted, if this move set the block
//
// The check reads the cluster only (the index, its aliases, mapping and settings): a collection
// that names no index (misspelt, deleted, an alias whose index is gone), one naming several
// indexes, an index that is no memory store (no dense vector "vector" field, no "metadata"
// object), or a collection whose name now names another index than the one its stores took
// (TAKEN_INDEX_ALIAS_SUFFIX) raises host::ValueError naming the collection, the index, the cause
// and what to do; nothing is created or changed.
//
// Writers: Elasticsearch holds no lock a move could take, so the move puts a write block on the
// index (PUT /<index>/_block/write): from its answer on, every write of any process is refused
// with 403 cluster_block_exception, which a writer reports as a failure, and the index is
// refreshed so that every write acknowledged before the block is seen by the move. The block is
// lifted at the end (a null index.blocks.write), after a failure too. A kill leaves it: the next
// move finds the index refusing writes, leaves the block as it found it and names it, with how
// to lift it (as it does for a block an operator set). The move needs the index privileges
// "read" and "manage" on the index.
// NOTE: not thread-safe; one move uses it, from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "host/value.hpp"

namespace vesk_memory::clients {
class ElasticsearchDB;
}

namespace vesk_memory::memory_maintenance {

class ReembedElasticsearchSource {
 public:
  // `options`: the store's options as the source configuration gives them. Checks the source
  // (see above); sends no write.
  explicit ReembedElasticsearchSource(host::Value::Map options);
  ~ReembedElasticsearchSource();

  // The store to read, which never creates an index.
  std::shared_ptr<clients::ElasticsearchDB> store() const { return _store; }
  // The index the collection names.
  const std::string& index() const noexcept { return _index; }

  // Blocks writes on the index unless it refuses them already (then says so), and refreshes it.
  // host::PermissionError naming the privilege when the cluster refuses the block; the
  // client's other errors pass. Nothing moved then.
  void hold_writes();
  // Lifts the block hold_writes set, if any; a failure is logged naming how to lift it, not
  // raised (the memories moved stand).
  void release_writes() noexcept;

 private:
  std::shared_ptr<clients::ElasticsearchDB> _store;
  std::string _index;
  bool _refused_writes_before = false;  // a block (or read-only) was on the index at the check
  bool _blocked_here = false;           // hold_writes set the block
};

}  // namespace vesk_memory::memory_maintenance
