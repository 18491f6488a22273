// clients::refuse_invalid_utf8: well-formed texts of every width pass in every place a write
// stores text; a bad one anywhere, however deep, is refused naming that place.
#include "vesk_memory/clients/write_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/caller_json.hpp"

namespace vesk_memory::clients {
namespace write_text_test {
namespace {

using host::Json;
using vesk_inference::Message;

// The refusal's message, or "" when `check` passed.
template <class Check>
std::string write_text_refusal(Check check) {
  try {
    check();
  } catch (const MemoryInputError& e) {
    return e.message();
  }
  return "";
}

TEST(RefuseInvalidUtf8, PassesWellFormedTextsOfEveryWidthEverywhere) {
  // One to four bytes, the last code point before the surrogates, the first after, and the last.
  const std::string valid[] = {"plain", "th\xC3\xA9", "\xE2\x98\x95", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                               "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", ""};
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    Message structured;
    structured.contents = {Json{{"type", "text"}, {"text", text}}};
    const clients::AddArgs add{.user_id = "u",
                               .agent_id = "a",
                               .messages = std::vector<Message>{Message::user(text), structured},
                               .metadata = Json{{text, text}, {"nested", {{text, {text, 1, nullptr}}}}}};
    EXPECT_EQ(write_text_refusal([&] { refuse_invalid_utf8(add); }), "");
    const clients::UpdateArgs update{.memory_id = "m", .new_content = text, .metadata = add.metadata};
    // An update's empty text is refused on its own (it would answer the memory as updated while
    // no road stores it); its metadata keeps every text.
    EXPECT_EQ(write_text_refusal([&] { refuse_invalid_utf8(update); }),
              text.empty() ? "new_content is empty; give the memory's new text, or leave new_content out to change "
                             "its metadata alone"
                           : "");
  }
}

struct DeepPlace {
  const char* name;
  clients::AddArgs args;
  const char* refusal;
};

TEST(RefuseInvalidUtf8, NamesTheFirstBadPlaceHoweverDeep) {
  const std::string bad = "x\xC3";
  Message structured;
  structured.contents = {std::string("fine"), Json{{"parts", {{{"text", bad}}}}}};
  const DeepPlace places[] = {
      {"structured message item", {.messages = std::vector<Message>{Message::user("ok"), structured}},
       "message 1 is not valid UTF-8"},
      {"key inside a nested mapping", {.metadata = Json{{"prefs", {{"ok", 1}, {bad, 2}}}}},
       "metadata key 1 of 'prefs' is not valid UTF-8"},
      {"value inside a list of mappings", {.metadata = Json{{"trips", {{{"to", "Oslo"}}, {{"to", bad}}}}}},
       "metadata value of 'trips[1].to' is not valid UTF-8"},
      {"messages before metadata",
       {.messages = std::vector<Message>{Message::user(bad)}, .metadata = Json{{"topic", bad}}},
       "message 0 is not valid UTF-8"},
  };
  for (const DeepPlace& place : places) {
    SCOPED_TRACE(place.name);
    EXPECT_EQ(write_text_refusal([&] { refuse_invalid_utf8(place.args); }), place.refusal);
  }
}

// A structured item is walked without recursion, however deep, and refused past the depth every
// metadata is held to; one at the limit passes.
TEST(RefuseInvalidUtf8, RefusesAStructuredItemNestedPastTheLimit) {
  const auto item_of_depth = [](std::size_t levels) {
    Json value = Json::object();
    for (std::size_t level = 1; level < levels; ++level) {
      Json outer = Json::object();
      outer["parts"] = std::move(value);
      value = std::move(outer);
    }
    // Moved all the way: a copy of a value this deep would recurse as deep.
    std::vector<Message> messages;
    messages.push_back(Message::user("ok"));
    messages.emplace_back().contents.emplace_back(std::move(value));
    return clients::AddArgs{.messages = std::move(messages)};
  };
  EXPECT_EQ(write_text_refusal([&] { refuse_invalid_utf8(item_of_depth(utils::MAX_CALLER_JSON_DEPTH)); }), "");
  for (const std::size_t levels : {utils::MAX_CALLER_JSON_DEPTH + 1, std::size_t{100'000}}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(write_text_refusal([&] { refuse_invalid_utf8(item_of_depth(levels)); }),
              "message 1 nests deeper than 64 levels");
  }
}

}  // namespace
}  // namespace write_text_test
}  // namespace vesk_memory::clients
