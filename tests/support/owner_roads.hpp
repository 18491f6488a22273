// OwnerRoads: a MemoryManager on each road a host can take to its memories, for tests of who
// owns what:
//   - the in-process engine over the embedded "memory" store;
//   - the in-process engine over the Elasticsearch store, against the stand-in;
//   - the HTTP client against the stand-in self-hosted memory server;
//   - the HTTP client against the stand-in hosted platform, made to keep what it is sent.
//
//   test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
//   vesk_memory::MemoryManager manager(road.options());
//
// The hosted platform's stand-in keeps nothing it is sent; here it stores every message of an
// add with inference off as one memory, with the identifiers and metadata of the request, and
// applies an update's text and metadata to the stored row and answers a read of one row
// (Platform API: "Add Memories" with infer=false stores the messages as given; "Update Memory"
// replaces text and metadata; "Get Memory" answers the row, 404 for an unknown id). Its
// listings and searches still answer every stored row, whoever asks.
//
// answer_first() lets a test answer chosen requests of an HTTP road itself (a service that
// answers a write with someone else's row, say) while the stand-in answers the rest.
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/uuid.hpp"
#include "support/engine_roads.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace test_support {

enum class OwnerRoadKind { engine_memory_store, engine_elasticsearch, http_self_hosted, http_hosted_platform };

// Every road, named for test parameters.
struct OwnerRoadCase {
  const char* name;
  OwnerRoadKind kind;
};

// Failures name the road, not its bytes. Beside the type, so GoogleTest finds it by argument lookup.
inline void PrintTo(const OwnerRoadCase& road, std::ostream* out) { *out << road.name; }

inline constexpr OwnerRoadCase OWNER_ROADS[] = {
    {"EngineMemoryStore", OwnerRoadKind::engine_memory_store},
    {"EngineElasticsearch", OwnerRoadKind::engine_elasticsearch},
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
};

class OwnerRoad {
 public:
  // Answers a request itself (a reply) or leaves it to the stand-in (nothing).
  using FirstAnswer = std::function<std::optional<HttpReply>(const HttpRequest&)>;

  explicit OwnerRoad(OwnerRoadKind kind) : _kind(kind) {
    if (kind == OwnerRoadKind::http_hosted_platform) keep_platform_writes();
  }

  // From now on `answer` sees every request of the HTTP road's service first (an empty
  // function: none). Runs on the server's thread. The engine roads have no such service.
  void answer_first(FirstAnswer answer) {
    if (_kind == OwnerRoadKind::http_self_hosted) {
      servers.memory.intercept(std::move(answer));
      return;
    }
    std::lock_guard lock(_first->mutex);
    _first->answer = std::move(answer);
  }

  vesk_memory::MemoryManager::Options options() {
    switch (_kind) {
      case OwnerRoadKind::engine_memory_store:
        return engine_road_options(servers, "memory");
      case OwnerRoadKind::engine_elasticsearch:
        return engine_road_options(servers, "elasticsearch");
      case OwnerRoadKind::http_self_hosted:
        return {.api_key = "server-key", .host = servers.memory.host()};
      case OwnerRoadKind::http_hosted_platform:
        return {.api_key = "platform-key"};
    }
    return {};
  }

  // The base URL of the road's HTTP service (the Elasticsearch stand-in, the memory server, the
  // platform), for a proxy in front of it; the embedded store's road has none ("").
  std::string service_url() const {
    switch (_kind) {
      case OwnerRoadKind::engine_memory_store:
        return "";
      case OwnerRoadKind::engine_elasticsearch:
        return servers.elasticsearch.base_url();
      case OwnerRoadKind::http_self_hosted:
        return servers.memory.host();
      case OwnerRoadKind::http_hosted_platform:
        return platform.base_url();
    }
    return "";
  }

  // options() with the road's HTTP service reached at `base_url` (a proxy in front of it). The
  // hosted platform's client takes its address from the process: aim it with a
  // ScopedPlatformHost of `base_url` while the manager makes its client (its first operation).
  vesk_memory::MemoryManager::Options options_via(const std::string& base_url) {
    switch (_kind) {
      case OwnerRoadKind::engine_elasticsearch: {
        host::Value::Map section = engine_road_store_options(servers, "elasticsearch");
        section.insert_or_assign("host", base_url);
        return {.config = engine_road_config_with_section(servers, "elasticsearch", section)};
      }
      case OwnerRoadKind::http_self_hosted:
        return {.api_key = "server-key", .host = base_url};
      case OwnerRoadKind::engine_memory_store:
      case OwnerRoadKind::http_hosted_platform:
        return options();
    }
    return {};
  }

  EngineRoadServers servers;
  PlatformServer platform{{.api_key = "platform-key"}};

 private:
  // The answer_first() of the hosted platform, shared with its handlers.
  struct FirstAnswerSlot {
    std::mutex mutex;
    FirstAnswer answer;  // guarded by mutex

    std::optional<HttpReply> operator()(const HttpRequest& request) {
      FirstAnswer current;
      {
        std::lock_guard lock(mutex);
        current = answer;
      }
      return current ? current(request) : std::nullopt;
    }
  };

  void keep_platform_writes() {
    PlatformServer* platform_server = &platform;
    std::shared_ptr<FirstAnswerSlot> first = _first;
    platform.intercept([platform_server, first](const HttpRequest& request) -> std::optional<HttpReply> {
      if (std::optional<HttpReply> reply = (*first)(request)) return reply;
      if (request.method == "POST" && request.path == "/v1/memories/") return add(*platform_server, request.json());
      return std::nullopt;
    });
    // The stand-in has no update route of its own.
    platform.http().route("PUT", "/v1/memories/{id}/", [platform_server, first](const HttpRequest& request) {
      if (std::optional<HttpReply> reply = (*first)(request)) return *reply;
      return update(*platform_server, request.path_params.at("id"), request.json());
    });
    // Nor a route that reads one memory ("Get Memory": the row, 404 for an unknown id).
    platform.http().route("GET", "/v1/memories/{id}/", [platform_server, first](const HttpRequest& request) {
      if (std::optional<HttpReply> reply = (*first)(request)) return *reply;
      return get(*platform_server, request.path_params.at("id"));
    });
  }

  static HttpReply add(PlatformServer& platform, const host::Json& body) {
    std::vector<host::Json> rows;
    host::Json results = host::Json::array();
    for (const host::Json& message : body.value("messages", host::Json::array())) {
      host::Json row{{"id", host::uuid4()},
                     {"memory", message.value("content", "")},
                     {"metadata", body.value("metadata", host::Json::object())},
                     {"created_at", "2025-01-01T00:00:00Z"}};
      for (const char* key : {"user_id", "agent_id", "run_id", "app_id"})
        if (body.contains(key)) row[key] = body[key];
      results.push_back({{"id", row["id"]}, {"memory", row["memory"]}, {"event", "ADD"}});
      rows.push_back(std::move(row));
    }
    platform.add_rows(std::move(rows));
    return HttpReply::json({{"results", std::move(results)}});
  }

  static HttpReply get(const PlatformServer& platform, const std::string& id) {
    if (std::optional<host::Json> row = platform.row(id)) return HttpReply::json(*row);
    return HttpReply::json({{"detail", "Memory not found"}}, 404);
  }

  static HttpReply update(PlatformServer& platform, const std::string& id, const host::Json& body) {
    std::optional<host::Json> updated = platform.change_row(id, [&](host::Json& row) {
      if (body.contains("text")) row["memory"] = body["text"];
      if (body.contains("metadata")) row["metadata"] = body["metadata"];
    });
    if (updated) return HttpReply::json(*updated);
    return HttpReply::json({{"detail", "Memory not found"}}, 404);
  }

  OwnerRoadKind _kind;
  std::shared_ptr<FirstAnswerSlot> _first = std::make_shared<FirstAnswerSlot>();
  ScopedPlatformHost _aimed{platform.base_url()};
};

}  // namespace test_support
