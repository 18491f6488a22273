// A memory service that would hold the host: a listing that never ends, answers of 200,000 rows,
// an answer dripped a byte at a time. On both HTTP roads of the memory client (the stand-in
// self-hosted server and the stand-in hosted platform, each made to misbehave), every such
// call ends with the library's error or the operation's empty result, within a fixed memory
// ceiling, and a delete over a listing that was cut deletes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/pyjson.hpp"
#include "mem0/answer_bounds.hpp"
#include "support/log_capture.hpp"
#include "support/memory_server.hpp"
#include "support/peak_memory.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::run_task;
using vesk_core::Chunk;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

// Growth of resident memory any bounded call stays under (scaled for AddressSanitizer), the
// stand-in's copy of its answer included. The faults these tests guard against took from
// 164 MB to 3.4 GB.
constexpr std::uint64_t MEMORY_CEILING = 128ull << 20;

// One of alice's own user-scope memories, as both services list them.
Json alice_row(const std::string& id, std::size_t text_bytes = 8) {
  return {{"id", id},
          {"memory", std::string(text_bytes, 'm')},
          {"user_id", USER},
          {"agent_id", AGENT},
          {"metadata", {{"source", USER}, {"target", AGENT}}}};
}

// alice's rows as the text of a listing answer, {"results": [...]} as host::json_dumps writes
// it, from one row's text with each id put in (the rows differ in their ids alone): the
// stand-ins below answer thousands of pages and answers of 200,000 rows, whose trees would
// cost far more to build and dump than the client's reading of them.
class AliceRowsText {
 public:
  explicit AliceRowsText(std::size_t text_bytes = 8)
      : _row(host::json_dumps(alice_row("<id>", text_bytes))), _id_at(_row.find("<id>")) {}

  // `count` rows, the i-th with the id id_of(i).
  std::string operator()(long long count, const std::function<std::string(long long)>& id_of) const {
    std::string text = R"({"results": [)";
    for (long long i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      text.append(_row, 0, _id_at).append(id_of(i)).append(_row, _id_at + 4);
    }
    text += "]}";
    return text;
  }

 private:
  std::string _row;
  std::size_t _id_at;
};

// The text of the listing page a misbehaving service answers for page `page` of `page_size`
// rows.
using PageMaker = std::function<std::string(long long page, long long page_size)>;

// Where a misbehaving listing ends after all, far past the walk's caps, so a client that
// ignored them would still end (with everything read and deleted) rather than hang the test.
constexpr long long LAST_MISBEHAVING_PAGE = 2 * mem0::MAX_LISTING_PAGES;

// Fresh ids on every page: the listing never ends.
std::string endless_page(long long page, long long page_size) {
  static const AliceRowsText results;
  if (page > LAST_MISBEHAVING_PAGE) return results(0, {});
  return results(page_size, [&](long long i) { return "m" + std::to_string(page) + "-" + std::to_string(i); });
}

// Each page the last one shifted by one row: one new id per page, full pages for ever.
std::string creeping_page(long long page, long long page_size) {
  static const AliceRowsText results;
  if (page > LAST_MISBEHAVING_PAGE) return results(0, {});
  return results(page_size, [&](long long i) { return "m" + std::to_string(page + i); });
}

HttpReply bounds_json_reply(std::string text) { return HttpReply::text(std::move(text), 200, "application/json"); }

long long query_number(const HttpRequest& request, const std::string& name, long long fallback) {
  const std::optional<std::string> value = request.query_value(name);
  return value ? std::stoll(*value) : fallback;
}

// One road of the memory client: Mem0Client over a stand-in service whose listing, search or
// both answer what the test says.
class Road {
 public:
  virtual ~Road() = default;
  virtual const char* name() const = 0;
  virtual Mem0Client& client() = 0;
  // Listing pages come from `pages`.
  virtual void list_with(PageMaker pages) = 0;
  // Listings and searches answer `reply` (made for each, sent as it is).
  virtual void answer_reads_with(std::function<HttpReply()> reply) = 0;
  // Every request answers `reply`.
  virtual void answer_all_with(std::function<HttpReply()> reply) = 0;
  // Delete requests the service received.
  virtual std::size_t delete_requests() const = 0;
};

class SelfHostedRoad final : public Road {
 public:
  explicit SelfHostedRoad(int timeout_sec = 10)
      : _client({.api_key = "server-key", .timeout_sec = timeout_sec, .host = _server.host()}) {}
  const char* name() const override { return "self-hosted"; }
  Mem0Client& client() override { return _client; }
  void list_with(PageMaker pages) override {
    _server.intercept([pages = std::move(pages)](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method != "GET" || request.path != "/memories") return std::nullopt;
      return bounds_json_reply(pages(query_number(request, "page", 1), query_number(request, "page_size", 100)));
    });
  }
  void answer_reads_with(std::function<HttpReply()> reply) override {
    _server.intercept([reply = std::move(reply)](const HttpRequest& request) -> std::optional<HttpReply> {
      const bool read = (request.method == "GET" && request.path == "/memories") ||
                        (request.method == "POST" && request.path == "/search");
      if (!read) return std::nullopt;
      return reply();
    });
  }
  void answer_all_with(std::function<HttpReply()> reply) override {
    _server.intercept([reply = std::move(reply)](const HttpRequest&) -> std::optional<HttpReply> { return reply(); });
  }
  std::size_t delete_requests() const override {
    std::size_t count = 0;
    for (const HttpRequest& request : _server.http().requests()) count += request.method == "DELETE";
    return count;
  }

 private:
  test_support::MemoryServer _server{{.api_key = "server-key"}};
  Mem0Client _client;
};

class HostedRoad final : public Road {
 public:
  explicit HostedRoad(int timeout_sec = 10) : _client({.api_key = "platform-key", .timeout_sec = timeout_sec}) {}
  const char* name() const override { return "hosted"; }
  Mem0Client& client() override { return _client; }
  void list_with(PageMaker pages) override {
    _platform.intercept([pages = std::move(pages)](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method != "POST" || request.path != "/v2/memories/") return std::nullopt;
      return bounds_json_reply(pages(query_number(request, "page", 1), query_number(request, "page_size", 100)));
    });
  }
  void answer_reads_with(std::function<HttpReply()> reply) override {
    _platform.intercept([reply = std::move(reply)](const HttpRequest& request) -> std::optional<HttpReply> {
      const bool read = request.method == "POST" &&
                        (request.path == "/v2/memories/" || request.path == "/v2/memories/search/");
      if (!read) return std::nullopt;
      return reply();
    });
  }
  void answer_all_with(std::function<HttpReply()> reply) override {
    _platform.intercept([reply = std::move(reply)](const HttpRequest&) -> std::optional<HttpReply> { return reply(); });
  }
  std::size_t delete_requests() const override { return _platform.request_count("/v1/batch/"); }

 private:
  test_support::PlatformServer _platform;
  test_support::ScopedPlatformHost _aimed{_platform.base_url()};
  Mem0Client _client;
};

std::unique_ptr<Road> make_road(bool hosted, int timeout_sec = 10) {
  if (hosted) return std::make_unique<HostedRoad>(timeout_sec);
  return std::make_unique<SelfHostedRoad>(timeout_sec);
}

DeleteArgs scoped_delete() { return {.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}}; }

// The client is started (and, on the hosted road, its project looked up) before the mark is
// reset, so only the call under test counts.
void start(Road& road) {
  run_task(road.client().list_memories({.user_id = USER, .agent_id = AGENT}));
}

// ---- Listings that never end ------------------------------------------------------------------

// A scoped delete enumerates the scope page by page before it deletes anything. A listing
// that never ends is cut at the walk's caps: the scope was not read whole, so nothing of it
// is deleted, and the walk held no more than its caps allow.
TEST(Mem0ClientBounds, AScopedDeleteOverAListingThatNeverEndsDeletesNothing) {
  struct Case {
    const char* name;
    PageMaker pages;
  };
  const Case cases[] = {
      {"fresh ids on every page", endless_page},
      {"one new id per page", creeping_page},
  };
  for (bool hosted : {false, true}) {
    for (const auto& c : cases) {
      std::unique_ptr<Road> road = make_road(hosted);
      SCOPED_TRACE(std::string(road->name()) + ", " + c.name);
      start(*road);
      road->list_with(c.pages);
      test_support::LogCapture logs;
      test_support::PeakMemory peak;
      const std::vector<Chunk> deleted = run_task(road->client().delete_(scoped_delete()));
      EXPECT_LT(peak.growth_bytes(), test_support::PeakMemory::ceiling(MEMORY_CEILING));
      EXPECT_TRUE(deleted.empty());
      EXPECT_EQ(road->delete_requests(), 0u);
      // The failure is named: by its class, and on the template's own walk (the hosted road's;
      // the self-hosted provider walks its listing itself) by the caps it reached.
      const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
      EXPECT_THAT(warnings, ::testing::Contains("[delete] Failed with error_type=ValueError"));
      if (hosted) EXPECT_THAT(warnings, ::testing::Contains(::testing::StartsWith("memory_listing_walk_cut ")));
    }
  }
}

// ---- Answers of 200,000 rows ----------------------------------------------------------------

// An answer far past any page or search asked for: refused while it is read (its bytes past
// the answer cap) or before it is decoded (its rows past the row cap), never held whole.
TEST(Mem0ClientBounds, AnAnswerOf200000RowsEndsWithTheLibrarysErrorWithinTheMemoryCeiling) {
  struct Case {
    const char* name;
    std::size_t text_bytes;  // of each row's memory
    bool raises;             // the provider error (bytes past the cap), else an empty result
  };
  const Case cases[] = {
      {"rows within the byte cap, past the row cap", 8, false},   // about 26 MB
      {"rows past the byte cap", 100, true},                      // about 44 MB
  };
  for (const auto& c : cases) {
    // Written once, before any mark is reset: the stand-in only copies it out.
    const auto body = std::make_shared<const std::string>(
        AliceRowsText(c.text_bytes)(200'000, [](long long i) { return "m" + std::to_string(i); }));
    for (bool hosted : {false, true}) {
      for (bool search : {false, true}) {
        // A timeout far past the answer's time even under a sanitizer on a loaded machine: the
        // caps, not the clock, must end these reads.
        std::unique_ptr<Road> road = make_road(hosted, /*timeout_sec=*/120);
        SCOPED_TRACE(std::string(road->name()) + (search ? ", search, " : ", list, ") + c.name);
        start(*road);
        road->answer_reads_with([body] { return bounds_json_reply(*body); });
        test_support::PeakMemory peak;
        std::vector<Chunk> rows_read;
        bool raised = false;
        try {
          rows_read = search ? run_task(road->client().search({.query = "tea", .user_id = USER, .agent_id = AGENT}))
                             : run_task(road->client().list_memories({.user_id = USER, .agent_id = AGENT}));
        } catch (const Mem0UnavailableError&) {
          raised = true;
        }
        EXPECT_LT(peak.growth_bytes(), test_support::PeakMemory::ceiling(MEMORY_CEILING));
        EXPECT_EQ(raised, c.raises);
        EXPECT_TRUE(rows_read.empty());
      }
    }
  }
}

// ---- An answer dripped a byte at a time --------------------------------------------------------

// Every byte comes well within the per-read limit; the configured timeout bounds the whole
// request, so the call ends at it with the provider's timeout error: a listing, and an add
// the service answers after its inference.
TEST(Mem0ClientBounds, AnAnswerDrippedPastTheTimeoutEndsWithTheTimeoutError) {
  // About ten seconds of answer at one byte every 100 ms, against a timeout of one second.
  const std::string answer = host::json_dumps(Json{{"results", Json::array({alice_row("m1")})}});
  for (bool hosted : {false, true}) {
    for (bool add : {false, true}) {
      std::unique_ptr<Road> road = make_road(hosted, /*timeout_sec=*/1);
      SCOPED_TRACE(std::string(road->name()) + (add ? ", add" : ", list"));
      start(*road);
      road->answer_all_with([answer] { return HttpReply::drip_body(answer, std::chrono::milliseconds(100)); });
      if (add) {
        // The add may have been stored before its answer ran out of time, and the listing that
        // would tell runs out too.
        EXPECT_THROW(run_task(road->client().add({.user_id = USER,
                                                  .agent_id = AGENT,
                                                  .messages = std::vector{vesk_inference::Message::user("I like tea")},
                                                  .infer = true})),
                     MemoryWriteUnconfirmedError);
      } else {
        EXPECT_THROW(run_task(road->client().list_memories({.user_id = USER, .agent_id = AGENT})), Mem0TimeoutError);
      }
    }
  }
}

}  // namespace
}  // namespace vesk_memory::clients
