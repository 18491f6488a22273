// What tests do to the engine's rows as the Elasticsearch stand-in stores them.
//
//   test_support::backdate_engine_row(es, "memories", id, 40);   // the row is now 40 days old
#pragma once

#include <chrono>
#include <string>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "support/elasticsearch_server.hpp"

namespace test_support {

// Moves the stored row's creation and update times `days` into the past.
inline void backdate_engine_row(ElasticsearchServer& es, const std::string& index, const std::string& id, int days) {
  host::Json source = es.stored(index, id)->source;
  const std::string when = host::isoformat_utc(host::system_clock().now() - std::chrono::days{days});
  source["metadata"]["created_at"] = when;
  source["metadata"]["updated_at"] = when;
  es.put_document(index, id, source);
}

}  // namespace test_support
