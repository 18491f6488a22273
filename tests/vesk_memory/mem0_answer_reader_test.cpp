// Search and listing answers read straight from their text against the same text read whole
// first: for every answer (the shapes the service sends, the odd ones the general reader
// takes, malformed and hostile ones) the client gives back the same rows, in the same order
// with the same metadata key order, raises the same error, and logs the same lines.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_owner_check.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"

namespace vesk_memory::clients {
namespace mem0_answer_reader_test {
namespace {

using host::Json;
using test_support::run_task;

// Answers every search and listing with one text: handed over as that text when `as_text`,
// else as the value host::json_loads reads from it, as a provider reading its response does.
class TextAnswerProvider : public test_support::FakeMem0Provider, public Mem0AnswerTextCapability {
 public:
  TextAnswerProvider(std::string text, bool as_text) : _text(std::move(text)), _as_text(as_text) {}

  host::Task<Json> search(Json) override { co_return host::json_loads(_text); }
  host::Task<Json> get_all(Json) override { co_return host::json_loads(_text); }
  host::Task<Mem0Answer> search_answer(Json) override { co_return Mem0Answer{.text = _text}; }
  host::Task<Mem0Answer> get_all_answer(Json) override { co_return Mem0Answer{.text = _text}; }
  Mem0AnswerTextCapability* as_answer_text() noexcept override { return _as_text ? this : nullptr; }

 private:
  std::string _text;
  bool _as_text;
};

// What one call gave: its rows as text (metadata in its key order), or its error, and every
// line logged meanwhile.
struct Outcome {
  std::vector<std::string> rows;
  std::string error;
  std::vector<test_support::LogRecord> lines;
};

std::string row_text(const vesk_core::Chunk& row) {
  return row.id + " | " + (row.content ? "'" + *row.content + "'" : std::string("None")) + " | " +
         (row.score ? host::py_str(Json(*row.score)) : std::string("None")) + " | " + host::json_dumps(row.metadata);
}

enum class Call { Search, SearchWithImportant, List };

Outcome call_with(const std::string& text, bool as_text, Call call) {
  auto provider = std::make_shared<TextAnswerProvider>(text, as_text);
  test_support::LogCapture logs;
  test_support::FakeMem0Client client(provider);
  Outcome outcome;
  try {
    std::vector<vesk_core::Chunk> rows;
    switch (call) {
      case Call::Search:
        rows = run_task(client.search({.query = "tea", .user_id = "u", .agent_id = "a", .top_k = 3}));
        break;
      case Call::SearchWithImportant:
        rows = run_task(client.search({.query = "tea", .user_id = "u", .agent_id = "a", .include_important = true}));
        break;
      case Call::List:
        rows = run_task(client.list_memories({.user_id = "u", .agent_id = "a", .page_size = 4}));
        break;
    }
    for (const vesk_core::Chunk& row : rows) outcome.rows.push_back(row_text(row));
  } catch (const std::exception& error) {
    outcome.error = std::string(typeid(error).name()) + ": " + error.what();
  }
  outcome.lines = logs.lines();
  return outcome;
}

// A row of the user u with the agent a, as the service files it; `extra` is spliced in.
std::string row(const std::string& id, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "memory": "memory )" + id +
         R"(", "user_id": "u", "metadata": {"source": "u", "target": "a"})" + extra + "}";
}

std::string results(const std::vector<std::string>& rows) {
  std::string text = R"({"results": [)";
  for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? ", " : "") + rows[i];
  return text + "]}";
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> texts = {
      // The service's own shapes.
      results({row("m1"), row("m2")}),
      "[" + row("m1") + ", " + row("m2") + "]",
      R"({"page": 1, "results": [)" + row("m1") + R"(], "total": {"n": [1, 2]}})",
      results({row("m1", R"(, "score": 0.75, "created_at": "2025-01-01T00:00:00Z")"),
               row("m2", R"(, "score": 1, "updated_at": null)")}),
      " \n" + results({row("m1")}) + "\r\n ",
      // More rows than asked for: the cut, then the owner check, then the rows.
      results({row("m1"), row("m2"), row("m3"), row("m4"), row("m5"), row("m6")}),
      // Foreign rows, by identifier or by direction, kept and dropped in order.
      results({row("m1"), R"({"id": "x1", "memory": "bob's", "user_id": "v", "metadata": {"source": "u", "target": "a"}})",
               R"({"id": "x2", "memory": "turned", "user_id": "u", "metadata": {"source": "a", "target": "u"}})", row("m2")}),
      results({R"({"id": "x3", "memory": "no owner shown"})"}),
      results({R"({"id": "m1", "memory": "top-level direction", "user_id": "u", "source": "u", "target": "a"})"}),
      results({R"({"id": "m1", "memory": "nested null falls back", "user_id": "u", "source": "u", "target": "a",
                   "metadata": {"source": null, "target": "a"}})"}),
      results({R"({"id": "m1", "memory": "identifier only nested", "metadata": {"user_id": "u", "source": "u", "target": "a"}})"}),
      // Metadata merging: nested values win in place, new ones follow, "event" last.
      results({R"({"id": "m1", "memory": "merge", "user_id": "u", "source": "top", "target": "a", "z": 1,
                   "metadata": {"target": "a", "source": "u", "extra": [1, {"k": null}], "event": "NESTED"}})"}),
      results({R"({"id": "m1", "memory": "empty nested", "user_id": "u", "source": "u", "target": "a", "metadata": {}})"}),
      // Duplicates by id; rows whose ids name nothing (empty, blank) are dropped.
      results({row("m1"), row("m1", R"(, "score": 0.9)"), row("m2")}),
      results({R"({"id": "", "memory": "same", "user_id": "u", "metadata": {"source": "u", "target": "a"}})",
               R"({"id": "", "memory": "same", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({row("m1"), row("   "), row("m2")}),
      // Escapes, non-ASCII text, numbers of every kind.
      results({R"({"i\u0064": "m\u00e91", "memory": "line\nbreak \"quoted\" \ud83d\ude00", "user_id": "u",
                   "metadata": {"source": "u", "target": "a", "n": [-0.0, 1e400, NaN, -Infinity, 18446744073709551616]}})"}),
      results({"{\"id\": \"m1\", \"memory\": \"caf\xC3\xA9 \xE2\x82\xAC\", \"user_id\": \"u\", \"metadata\": {\"source\": \"u\", \"target\": \"a\"}}"}),
      // Rows the general reader takes otherwise.
      results({R"({"id": 7, "memory": "numeric id", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": null, "memory": null, "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "memory": ["not", "text"], "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "memory": "score kinds", "score": "high", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "memory": "own event", "event": null, "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "memory": "metadata null", "user_id": "u", "source": "u", "target": "a", "metadata": null})"}),
      results({R"({"id": "m1", "memory": "metadata text", "user_id": "u", "metadata": "u"})"}),
      results({R"({"id": "m1", "text": "text only", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"memory": "no id", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"results": [)" + row("n1") + R"(], "id": "c1", "memory": "a container"})"}),
      results({R"({"data": "not a list", "id": "m1", "memory": "data text", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({})", row("m1")}),
      // Keys given twice: the last value at the first place.
      results({R"({"id": "m1", "memory": "first", "memory": "second", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      results({R"({"id": "m1", "memory": "dup nested", "user_id": "u", "metadata": {"source": "x", "target": "a", "source": "u"}})"}),
      results({R"({"id": "m1", "memory": "dup id", "id": "m2", "user_id": "u", "metadata": {"source": "u", "target": "a"}})"}),
      R"({"results": [], "results": [)" + row("m1") + "]}",
      // Answers without rows, or with something else where rows belong.
      R"({"results": []})", "[]", "{}", "null", R"("")", R"({"other": 1})",
      R"({"results": null})", R"({"results": {"id": "m1"}})", R"("service unavailable")", "42", "true",
      "[" + row("m1") + R"(, "stray", 3])", "[" + row("m1") + ", null]", "[[" + row("m1") + "]]",
      // Not JSON, or nested past the reader's limit.
      "", "   ", R"({"results": [)" + row("m1"), results({row("m1")}) + " trailing", R"({"results": [)" + row("m1") + ",]}",
      "\xEF\xBB\xBF" + results({row("m1")}), R"({results: []})", R"({"results": [{"id": "m1", "memory": "raw)" "\x01" R"("}]})",
      R"({"results": [{"id": "m1", "memory": "deep", "user_id": "u", "metadata": {"source": "u", "target": "a", "d": )" +
          std::string(996, '[') + std::string(996, ']') + "}}]}",
      R"({"results": [{"id": "m1", "memory": "deeper", "user_id": "u", "metadata": {"source": "u", "target": "a", "d": )" +
          std::string(997, '[') + std::string(997, ']') + "}}]}",
  };
  return texts;
}

TEST(Mem0AnswerReader, EveryAnswerGivesTheRowsErrorsAndLinesOfTheWholeTextRead) {
  for (const Call call : {Call::Search, Call::SearchWithImportant, Call::List}) {
    for (const std::string& text : answers()) {
      SCOPED_TRACE(text.substr(0, 200));
      SCOPED_TRACE(static_cast<int>(call));
      const Outcome whole = call_with(text, /*as_text=*/false, call);
      const Outcome one_pass = call_with(text, /*as_text=*/true, call);
      EXPECT_EQ(one_pass.rows, whole.rows);
      EXPECT_EQ(one_pass.error, whole.error);
      EXPECT_EQ(one_pass.lines, whole.lines);
    }
  }
}

TEST(Mem0AnswerReader, ThePlainShapeIsReadInOnePassAndTheRestIsLeftToTheGeneralReader) {
  // The table above proves the outcomes equal; this pins which texts take the one pass, so the
  // fast road cannot quietly stop being taken.
  Mem0ResponseProcessor processor;
  const Mem0OwnerCheck owner("u", "a", {MemoryScope::USER});
  struct Case {
    std::string text;
    bool one_pass;
  };
  const std::vector<Case> cases = {
      {results({row("m1"), row("m2", R"(, "score": 0.5)")}), true},
      {"[" + row("m1") + "]", true},
      {results({R"({"id": "x1", "memory": "bob's", "user_id": "v", "metadata": {"source": "u", "target": "a"}})"}), true},
      {results({}), false},
      {results({R"({"id": 7, "memory": "numeric id", "user_id": "u"})"}), false},
      {results({row("m1", R"(, "event": "ADD")")}), false},
      {results({row("m1", R"(, "user_id": "w")")}), false},
      {results({row("m1")}) + ",", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = processor.read_answer_rows(c.text, owner);
    EXPECT_EQ(read.has_value(), c.one_pass);
  }
  const auto read = processor.read_answer_rows(
      results({row("m1", R"(, "score": 0.5)"),
               R"({"id": "x1", "memory": "bob's", "user_id": "v", "metadata": {"source": "u", "target": "a"}})"}),
      owner);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].owned);
  EXPECT_FALSE((*read)[1].owned);
  EXPECT_EQ(row_text((*read)[0].chunk),
            R"(m1 | 'memory m1' | 0.5 | {"user_id": "u", "source": "u", "target": "a", "event": "RETRIEVE"})");
}

}  // namespace
}  // namespace mem0_answer_reader_test
}  // namespace vesk_memory::clients
