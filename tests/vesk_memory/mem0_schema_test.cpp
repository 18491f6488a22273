/*
 * Pins the exact text these two models serialise to, and the error text they raise on bad input.
 * Expectations compare dumped strings, so key order counts as much as content. A Mem0Message is
 * dumped to a plain mapping first, and such mappings are what Mem0AddParams takes in and dumps
 * again.
 */
#include "vesk_memory/clients/mem0/core/mem0_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;

TEST(Mem0Message, AcceptsExactlyTheThreeRoles) {
  for (const char* role : {"user", "assistant", "system"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(Mem0Message(role, "").model_dump().dump(),
              Json({{"role", role}, {"content", ""}}).dump());
  }
  // Roles are matched exactly: no case folding, so "User" fails, and no trimming, so " user" and
  // "user " fail too.
  for (const char* role : {"tool", "User", " user", "user ", ""}) {
    SCOPED_TRACE(role);
    try {
      Mem0Message message(role, "hi");
      ADD_FAILURE() << "expected a validation error";
    } catch (const host::ValueError& e) {  // the mapper relies on catching it as a value error
      EXPECT_EQ(e.class_name(), "ValidationError");
      EXPECT_EQ(e.message(),
                "1 validation error for Mem0Message\nrole\n"
                "  Input should be 'user', 'assistant' or 'system'");
    }
  }
}

TEST(Mem0Message, DumpIsRoleThenContent) {
  const Mem0Message message("assistant", "  kept as given  ");
  EXPECT_EQ(message.model_dump().dump(), R"({"role":"assistant","content":"  kept as given  "})");
}

TEST(Mem0AddParams, DumpHoldsEveryFieldInOrderWithDefaults) {
  const Mem0AddParams params({});
  EXPECT_EQ(params.model_dump().dump(),
            R"({"messages":[],"version":"v2","output_format":"v1.1","infer":true,)"
            R"("prompt":null,"async_mode":false})");
}

TEST(Mem0AddParams, DumpCarriesTheGivenValues) {
  // The second message is an empty mapping and still passes, because the parameters check only
  // that each message is a mapping, not that it has a role or content.
  const Mem0AddParams params({Mem0Message("user", "I like tea").model_dump(), Json::object()},
                             {.infer = false, .prompt = "Extract facts", .async_mode = true});
  EXPECT_EQ(params.model_dump().dump(),
            R"({"messages":[{"role":"user","content":"I like tea"},{}],"version":"v2",)"
            R"("output_format":"v1.1","infer":false,"prompt":"Extract facts","async_mode":true})");
}

// The dump that moves the fields out (the add path's) is the dump that copies them.
TEST(Mem0AddParams, MovedDumpEqualsCopiedDump) {
  // Long enough to live on the heap, where a move hands over the buffer; "Extract facts" is short
  // enough that strings usually hold it inline, so both kinds of move are covered.
  const std::string long_prompt(4096, 'p');
  struct Case {
    const char* name;
    std::vector<Json> messages;
    Mem0AddParams::Options options;
  };
  const std::vector<Case> cases{
      {"defaults", {}, {}},
      {"no prompt", {Mem0Message("user", "tea").model_dump()}, {.infer = false}},
      {"short prompt", {Mem0Message("user", "a").model_dump(), Json::object()}, {.prompt = "Extract facts"}},
      {"long prompt", {Mem0Message("assistant", "b").model_dump()}, {.prompt = long_prompt, .async_mode = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mem0AddParams params(c.messages, c.options);
    // The copying dump has to come first, since the moving one may leave params emptied.
    const std::string copied = params.model_dump().dump();
    EXPECT_EQ(std::move(params).model_dump().dump(), copied);
  }
}

TEST(Mem0AddParams, RefusesAMessageThatIsNotAMapping) {
  try {
    // The error path counts from zero: element 0 is a mapping and passes, so the text at index 1
    // is reported as messages.1.
    Mem0AddParams params({Json::object(), Json("text")});
    ADD_FAILURE() << "expected a validation error";
  } catch (const host::ValidationError& e) {
    EXPECT_EQ(e.message(),
              "1 validation error for Mem0AddParams\nmessages.1\n  Input should be a valid dictionary");
  }
}

}  // namespace
}  // namespace vesk_memory::clients
