// The memory stores maintenance runs over, as one table of roads for the dedupe suites: the
// library's Elasticsearch store against the stand-in, and the engine's embedded "memory" store,
// in memory and in a file. A road gives the engine's vector-store section, the maintenance
// scanner over the store an engine client writes through, and the stored payload of a memory.
//
//   test_support::MaintenanceStoreRoad road(GetParam(), es);
//   auto client = make_client(road.vector_store(DIMS));
//   ... a first operation starts the engine ...
//   auto scanner = road.scanner(*client);
//
// Header-only: include it only in test binaries that link the memory library and the
// Elasticsearch maintenance store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/engine_rows.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"

namespace test_support {

enum class StoreRoad { elasticsearch, embedded_in_memory, embedded_in_file };

inline const char* store_road_name(StoreRoad road) {
  switch (road) {
    case StoreRoad::elasticsearch:
      return "Elasticsearch";
    case StoreRoad::embedded_in_memory:
      return "EmbeddedInMemory";
    case StoreRoad::embedded_in_file:
      return "EmbeddedInFile";
  }
  return "?";
}

inline void PrintTo(StoreRoad road, std::ostream* out) { *out << store_road_name(road); }

inline constexpr StoreRoad ALL_STORE_ROADS[] = {StoreRoad::elasticsearch, StoreRoad::embedded_in_memory,
                                                StoreRoad::embedded_in_file};

class MaintenanceStoreRoad {
 public:
  MaintenanceStoreRoad(StoreRoad road, ElasticsearchServer& es, std::string collection = "memories")
      : _road(road), _es(es), _collection(std::move(collection)) {}

  StoreRoad road() const { return _road; }
  bool embedded() const { return _road != StoreRoad::elasticsearch; }
  const std::string& collection() const { return _collection; }
  // The store file of the file road ("" on the others).
  std::string store_file() const {
    return _road == StoreRoad::embedded_in_file ? (_dir.path() / "memories.db").string() : std::string();
  }

  // The engine's vector-store section of this road.
  host::Value vector_store(int dims) const {
    if (_road == StoreRoad::elasticsearch) return elasticsearch_vector_store(_es.base_url(), _collection, dims);
    host::Value::Map options{{"collection_name", _collection}, {"embedding_model_dims", dims}};
    if (_road == StoreRoad::embedded_in_file) options.insert_or_assign("path", store_file());
    return host::Value::map({{"provider", "memory"}, {"config", host::Value(std::move(options))}});
  }

  // The embedded store `client`'s engine writes through (started by a first operation).
  static std::shared_ptr<mem0::MemoryVectorStore> embedded_store_of(const vesk_memory::clients::Mem0SDKClient& client) {
    const std::shared_ptr<mem0::AsyncMemory> engine = client.engine();
    if (!engine) throw host::RuntimeError("the client's engine has not started");
    auto store = std::dynamic_pointer_cast<mem0::MemoryVectorStore>(engine->vector_store());
    if (!store) throw host::RuntimeError("the client's engine does not write to the embedded store");
    return store;
  }

  // The embedded store of `client`, kept from the first call on: a loop closed releases the
  // client's engine, and the store stays readable here after it.
  std::shared_ptr<mem0::MemoryVectorStore> embedded_store(const vesk_memory::clients::Mem0SDKClient& client) const {
    if (!_store) _store = embedded_store_of(client);
    return _store;
  }

  // The maintenance scanner of this road over the store `client` writes through (Elasticsearch's
  // from the store factory).
  std::shared_ptr<vesk_memory::memory_maintenance::BaseMemoryMaintenanceStoreScanner> scanner(
      const vesk_memory::clients::Mem0SDKClient& client, int dims) const {
    namespace maintenance = vesk_memory::memory_maintenance;
    if (_road == StoreRoad::elasticsearch) {
      return maintenance::build_memory_maintenance_store_scanner_from_manager_config(
          host::Value::map({{"vector_store", vector_store(dims)}}));
    }
    return std::make_shared<maintenance::EmbeddedMemoryMaintenanceScanner>(
        maintenance::EmbeddedMemoryMaintenanceScanner::Options{.store = embedded_store(client)});
  }

  // Moves the stored memory's creation and update times `days` into the past.
  void backdate(const vesk_memory::clients::Mem0SDKClient& client, const std::string& id, int days) const {
    if (_road == StoreRoad::elasticsearch) {
      backdate_engine_row(_es, _collection, id, days);
      return;
    }
    const std::shared_ptr<mem0::MemoryVectorStore> store = embedded_store(client);
    host::Json payload = *store->get(id)->payload;
    const std::string when = host::isoformat_utc(host::system_clock().now() - std::chrono::days{days});
    payload["created_at"] = when;
    payload["updated_at"] = when;
    store->update(id, std::nullopt, payload);
  }

  // The stored payload of memory `id` ("data" its text), or nothing when it is not stored.
  std::optional<host::Json> stored_payload(const vesk_memory::clients::Mem0SDKClient& client,
                                           const std::string& id) const {
    if (_road == StoreRoad::elasticsearch) {
      const std::optional<StoredDocument> document = _es.stored(_collection, id);
      if (!document) return std::nullopt;
      return document->source.at("metadata");
    }
    const std::optional<mem0::OutputData> row = embedded_store(client)->get(id);
    if (!row) return std::nullopt;
    return *row->payload;
  }

 private:
  StoreRoad _road;
  ElasticsearchServer& _es;
  std::string _collection;
  TempDir _dir;
  mutable std::shared_ptr<mem0::MemoryVectorStore> _store;
};

}  // namespace test_support
