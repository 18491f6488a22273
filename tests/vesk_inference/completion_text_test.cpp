// The completion's text read in one pass against the body's JSON tree: what the invoker gives
// (text or error) must be what the tree gives, for usual, unusual, malformed and hostile bodies.
#include "vesk_inference/detail/completion_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace {

using host::Json;

// A text, or the kind and message of an error.
struct Outcome {
  // An empty `error` marks success. Null or absent content leaves both fields empty, which is a
  // valid answer and not a failure.
  std::string text;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest picks this up when a comparison fails. The "text " prefix tells an answer whose text
// happens to read like an error from a real error.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.error.empty() ? "text " + host::py_repr_text(outcome.text) : outcome.error);
}

// The class name in front is the one `read_by_the_invoker` puts before its caught message, so each
// reason passed here must match the invoker's wording to the letter.
Outcome malformed(const std::string& reason) {
  return {.error = "ValueError: Malformed /chat/completions response: " + reason};
}

// The answer read through the body's tree: the first choice's message content.
Outcome read_through_the_tree(const std::string& body) {
  // The checks below go from the outside in and the first that fails names the error. `{"id":"x"}`
  // passes the object check and stops at 'choices'; `{"choices":[{"index":0}]}` gets one step
  // further and stops at 'message'.
  Json tree;
  try {
    tree = host::json_loads(body);
  } catch (const host::JSONDecodeError&) {
    return malformed("the body is not JSON");
  } catch (const host::RuntimeError& e) {
    // Kept apart from a decode error: where the tree's reader raises this, the invoker has to
    // raise the same class with the same message, not report that the body is not JSON.
    return {.error = "RuntimeError: " + e.message()};
  }
  if (!tree.is_object()) return malformed("the body is not a JSON object");
  const auto choices = tree.find("choices");
  // The order of the tests matters: the end iterator must not be dereferenced, and `front()` below
  // needs a list with at least one element.
  if (choices == tree.end() || !choices->is_array() || choices->empty()) {
    return malformed("'choices' is not a non-empty list");
  }
  const Json& choice = choices->front();
  // `choice` is const, so indexing cannot add a missing key; `contains` has to be asked first. The
  // same holds for "content" below.
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    return malformed("the first choice has no 'message' object");
  }
  const Json& message = choice["message"];
  // Missing and null content both give the empty text without an error, while a content of 3 falls
  // through to the malformed case on the next line.
  if (!message.contains("content") || message["content"].is_null()) return {};
  if (!message["content"].is_string()) return malformed("the first choice's 'content' is not a text");
  return {.text = message["content"].get<std::string>()};
}

// Sends the body through the whole path, HTTP included, with a new invoker each time. The reply is
// queued before the call that fetches it. An exception of another class than these two is not
// turned into an Outcome and fails the test.
Outcome read_by_the_invoker(test_support::OpenAIServer& server, const std::string& body) {
  server.push_reply(test_support::HttpReply::text(body, 200, "application/json"));
  vesk_inference::OpenAILMInvoker invoker({.model_name = "m", .base_url = server.base_url()});
  try {
    return {.text = test_support::run_task(invoker.invoke("q")).text};
  } catch (const host::ValueError& e) {
    // The class is written out by the handler and not asked of the exception, so a class derived
    // from ValueError compares equal to a plain one.
    return {.error = "ValueError: " + e.message()};
  } catch (const host::RuntimeError& e) {
    return {.error = "RuntimeError: " + e.message()};
  }
}

// `nested(3)` is `[[[]]]`. Placed as a field of the body it lies one level deeper: `nested(998)`
// reaches depth 999 and is still read, `nested(1000)` reaches 1001 and is not. `levels` must not
// be negative, since it becomes an unsigned length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each body is read three ways: through the tree, which sets the expected outcome, by the one-pass
// reader alone, and by the invoker. The one-pass reader may decline a body but must not give a
// text the tree would not give; the invoker must match the tree whichever way it read.
TEST(CompletionTextInOnePass, AgreesWithTheTreeOnEveryBody) {
  struct Case {
    const char* name;
    std::string body;
    bool usual;  // read in one pass, without falling back to the tree
  };
  // Starts with a comma and closes both "usage" and the outer object, so the text put before it
  // must leave the outer object open after a complete field.
  const std::string usual_tail = R"(,"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  const std::vector<Case> cases = {
      {"the stand-in's answer", Json(test_support::OpenAIServer::completion_body("m", R"({"nodes": []})")).dump(), true},
      {"spaced out",
       " \r\n\t{ \"id\" : \"c1\" ,\n \"choices\" : [ { \"index\" : 0 , \"message\" : { \"role\" : \"assistant\" , "
       "\"content\" : \"hi\" } } ] } \n",
       true},
      {"escapes, a surrogate pair and a lone surrogate",
       R"({"choices":[{"message":{"content":"a\"b\\c\n\u00e9\ud83c\udf75\ud800\/"}}]})" + std::string(), true},
      {"raw UTF-8 and a stray byte", "{\"choices\":[{\"message\":{\"content\":\"caf\xc3\xa9 \xff\"}}]}", true},
      {"null content", R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"no"}}]})", true},
      {"no content", R"({"choices":[{"message":{"role":"assistant"}}]})", true},
      {"empty message", R"({"choices":[{"message":{}}]})", true},
      {"choices last, other fields of every kind",
       R"({"id":"x\u0041","n":-0,"f":1e5,"nan":NaN,"inf":-Infinity,"t":true,"nil":null,"list":[1,[2,{"a":[]}]],)"
       R"("obj":{},"choices":[{"logprobs":null,"message":{"content":"ok","tool_calls":[{"id":"t"}]},"index":0}]})",
       true},
      {"several choices", R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}},7]})" +
                              std::string(), true},
      {"a key with a stray byte", "{\"\xff\":1,\"choices\":[{\"message\":{\"content\":\"k\"}}]" + usual_tail, true},
      {"nesting the tree reads", R"({"deep":)" + nested(400) + R"(,"choices":[{"message":{"content":"d"}}]})", true},
      {"numbers of every form in skipped places",
       R"({"a":[0,-0,12,-7,1.5,-2.5e-3,1E+2,123456789012345678901234567890,[],{},[[]],{"b":{}}],)"
       R"("choices":[{"index":10,"message":{"content":"n"}}]})", true},
      // Unusual: read through the tree, with the tree's outcome.
      {"repeated choices, the last wins",
       R"({"choices":[{"message":{"content":"old"}}],"choices":[{"message":{"content":"new"}}]})", false},
      {"repeated content", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
      {"repeated message", R"({"choices":[{"message":{"content":"a"},"message":{"content":3}}]})", false},
      {"a key written with an escape", R"({"cho\u0069ces":[{"message":{"content":"esc"}}]})", true},
      {"content not a text", R"({"choices":[{"message":{"content":3}}]})", false},
      {"content a list", R"({"choices":[{"message":{"content":["a"]}}]})", false},
      {"content NaN", R"({"choices":[{"message":{"content":NaN}}]})", false},
      {"empty choices", R"({"choices":[]})", false},
      {"choices not a list", R"({"choices":{"message":{"content":"x"}}})", false},
      {"no choices", R"({"id":"x"})", false},
      {"first choice not an object", R"({"choices":["x"]})", false},
      {"no message", R"({"choices":[{"index":0}]})", false},
      {"message not an object", R"({"choices":[{"message":"x"}]})", false},
      {"top level a list", R"([{"choices":[]}])", false},
      {"top level a text", R"("choices")", false},
      {"empty body", "", false},
      {"only whitespace", " \n", false},
      {"truncated", R"({"choices":[{"message":{"content":"x"})", false},
      {"unterminated text", R"({"choices":[{"message":{"content":"x)", false},
      {"unterminated key", R"({"choi)", false},
      {"extra data", R"({"choices":[{"message":{"content":"x"}}]} {})", false},
      {"trailing comma in an object", R"({"choices":[{"message":{"content":"x"}}],})", false},
      {"trailing comma in a list", R"({"choices":[{"message":{"content":"x"}},]})", false},
      {"a byte-order mark", "\xef\xbb\xbf{\"choices\":[{\"message\":{\"content\":\"x\"}}]}", false},
      {"a control character in the content", "{\"choices\":[{\"message\":{\"content\":\"a\x01\"}}]}", false},
      {"a control character in a skipped text", "{\"id\":\"a\nb\",\"choices\":[{\"message\":{\"content\":\"x\"}}]}",
       false},
      {"a bad escape in a skipped text", R"({"id":"\q","choices":[{"message":{"content":"x"}}]})", false},
      {"a bad literal after the content", R"({"choices":[{"message":{"content":"x","role":tru}}]})", false},
      {"a leading zero", R"({"n":01,"choices":[{"message":{"content":"x"}}]})", false},
      {"a lone minus", R"({"n":-,"choices":[{"message":{"content":"x"}}]})", false},
      {"a number run into letters", R"({"n":12ab,"choices":[{"message":{"content":"x"}}]})", false},
      {"a fraction without digits", R"({"n":1.,"choices":[{"message":{"content":"x"}}]})", false},
      {"a trailing comma in a skipped list", R"({"n":[1,],"choices":[{"message":{"content":"x"}}]})", false},
      {"a trailing comma in a skipped object", R"({"n":{"a":1,},"choices":[{"message":{"content":"x"}}]})", false},
      {"a skipped object's key without quotes", R"({"n":{a:1},"choices":[{"message":{"content":"x"}}]})", false},
      {"a missing colon", R"({"n" 1,"choices":[{"message":{"content":"x"}}]})", false},
      {"a missing comma", R"({"n":1 "choices":[{"message":{"content":"x"}}]})", false},
      {"single quotes", R"({'choices':[{'message':{'content':'x'}}]})", false},
      {"a key without quotes", R"({choices:[{"message":{"content":"x"}}]})", false},
      {"deep nesting within the tree's limit",
       R"({"deep":)" + nested(998) + R"(,"choices":[{"message":{"content":"d"}}]})", true},
      {"nesting one past the tree's limit",
       R"({"deep":)" + nested(1000) + R"(,"choices":[{"message":{"content":"d"}}]})", false},
      {"nesting past the tree's limit",
       R"({"deep":)" + nested(1200) + R"(,"choices":[{"message":{"content":"d"}}]})", false},
      {"nesting past the limit in a later choice",
       R"({"choices":[{"message":{"content":"d"}},)" + nested(1200) + "]}", false},
  };
  // Shared by all cases, so each case has to use up the one reply it pushes; a reply left over
  // could be served to a later case.
  test_support::OpenAIServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome expected = read_through_the_tree(c.body);
    // No value means the body was declined, which differs from an empty text:
    // `{"choices":[{"message":{}}]}` gives a value holding "".
    const std::optional<std::string> one_pass = vesk_inference::detail::completion_text_in_one_pass(c.body);
    // A wrong `usual` is reported without ending the case, so the outcomes are still compared. It
    // also catches a reader that declines too much, which the outcomes alone would not show
    // because the tree gives the same answer.
    EXPECT_EQ(one_pass.has_value(), c.usual);
    // The Outcome built here has no error, so a malformed body that the one-pass reader accepts
    // fails this comparison whatever text it returned.
    if (one_pass) EXPECT_EQ(Outcome{.text = *one_pass}, expected);
    // Run for declined bodies too: there it checks that the invoker reports the tree's outcome,
    // error wording included.
    EXPECT_EQ(read_by_the_invoker(server, c.body), expected);
  }
}

}  // namespace
