/*
 * Exercises the path of a guardrail phrase from raw text to stored option and back. The phrase
 * tests call the normalising functions directly, while the fixture tests send phrases through
 * builder.guardrail.phrase_matcher, build the configuration and compare the whole
 * memory_input_guardrail option. The last tests read that option back from a built configuration,
 * from a wrapped input and from plain values. Failing calls are judged by their exact message and
 * by the option staying as it was.
 */
#include "vesk_memory/configuration/sections/guardrail_builder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/openai_invokers.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using Phrases = std::vector<std::string>;

constexpr const char* PHRASE_ERROR = "guardrail phrase must be a non-empty string";
constexpr const char* MODEL_ERROR = "model_name must be a non-empty string";

// Turns the outcome of fn into text that can be compared in one EXPECT_EQ. The marker returned at
// the end makes a missing throw show up as a readable mismatch, and an exception of another type
// passes through and fails the test.
template <class Fn>
std::string value_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const host::ValueError& e) {
    return e.message();
  }
  return "<nothing thrown>";
}

TEST(GuardrailPhraseText, LowerCasesTrimsAndCollapsesUnicodeWhitespace) {
  struct Case {
    const char* raw;
    const char* normalized;
  };
  // In the third row case folding would turn ß into ss, so keeping it shows that plain lower
  // casing is applied to letters outside ASCII as well.
  const Case cases[] = {
      {"  Say\tTHE\nopposite  ", "say the opposite"},
      {"use\u00a0this \u3000 instead", "use this instead"},    // no-break and ideographic spaces
      {"ΣΟΦΟΣ Straße", "σοφος straße"},                        // lower case, not case folding
      {"If asked in the future,   respond with", "if asked in the future, respond with"},
      {"déjà", "déjà"},                                        // accents stay
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_guardrail_phrase_text(c.raw), c.normalized) << c.raw;
}

TEST(GuardrailPhraseText, RefusesNonTextAndBlankPhrases) {
  // Blank text, null, a number and a list all give the same message. The list is refused although
  // it holds a valid phrase, because this function takes one phrase and does not look inside
  // containers.
  for (const Value& phrase : {Value(""), Value(" \t\n\u00a0"), Value(), Value(3), Value::list({"a"})}) {
    EXPECT_EQ(value_error_of([&] { normalize_guardrail_phrase_text(phrase); }), PHRASE_ERROR)
        << phrase.type_name();
  }
}

TEST(GuardrailPhraseList, KeepsFirstOccurrencesOfNormalForms) {
  // Null stands for no phrases and gives the same empty result as an empty list.
  EXPECT_EQ(normalize_guardrail_phrase_list(Value()), Phrases{});
  EXPECT_EQ(normalize_guardrail_phrase_list(Value::list({})), Phrases{});
  // Duplicates are judged after normalising: "B a" and "b  A" both become "b a", so the later one
  // is dropped and the first keeps its place at the front.
  EXPECT_EQ(normalize_guardrail_phrase_list(Value::list({"B a", "A", "b  A", "a", "a b c"})),
            (Phrases{"b a", "a", "a b c"}));  // "a" inside "a b c" is no duplicate
  const Phrases defaults(DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.begin(),
                         DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.end());
  // The default phrases must already be distinct and in normal form. A default added with a
  // capital letter or a doubled space would come back changed and fail here.
  EXPECT_EQ(normalize_guardrail_phrase_list(defaults), defaults);
}

TEST(GuardrailPhraseList, FirstInvalidItemEndsTheCall) {
  // The valid "ok" before the number does not rescue the call: no shortened list comes back, only
  // the error.
  EXPECT_EQ(value_error_of([] { normalize_guardrail_phrase_list(Value::list({"ok", 5, ""})); }), PHRASE_ERROR);
  // A text is not a sequence of phrases.
  EXPECT_THROW(normalize_guardrail_phrase_list(Value("abc")), host::TypeError);
}

// Gives each test a builder that can be built at once. The memory store, embedding and llm
// sections are set here because build() reads a missing one from the environment, and both
// variables are unset.
class GuardrailOption : public ::testing::Test {
 protected:
  GuardrailOption() {
    builder.memory_store.register_("store").embedding.openai().llm.register_(test_support::lm_invoker("m"));
  }

  // Builds anew on each call, so the result shows the builder at that moment and a value taken
  // earlier can serve as a snapshot.
  Value option() { return builder.build().get_backend_options().at("memory_input_guardrail"); }

  static Value option_of(Value config) {
    return Value::map({{"provider", "vesk_guardrail_phrase_matcher"}, {"config", std::move(config)}});
  }

  // Declared before the builder, so the variables are already unset when the builder is
  // constructed and stay so until after it is destroyed.
  test_support::ScopedEnv env{{"ELASTICSEARCH_HOST", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
  MemoryManagerConfigBuilder builder;
};

TEST_F(GuardrailOption, NoArgumentsSelectsThePhraseMatcherWithAnEmptyConfig) {
  // The call hands back the root builder itself, not a copy, which is what lets section calls be
  // chained.
  EXPECT_EQ(&builder.guardrail.phrase_matcher(), &builder);
  EXPECT_EQ(option(), option_of(Value::map({})));
  // An empty phrase list counts as none given: no banned_phrases key is written, and the config
  // stays an empty map.
  builder.guardrail.phrase_matcher({.banned_phrases = Phrases{}});
  EXPECT_EQ(option(), option_of(Value::map({})));
}

TEST_F(GuardrailOption, PhrasesAreNormalisedOnceAndTheModelTrimmed) {
  // Both phrases share one normal form, so a single entry is stored. The model name only loses its
  // outer whitespace; its capitals stay, unlike those of a phrase.
  builder.guardrail.phrase_matcher({.banned_phrases = Phrases{"  USE this  INSTEAD of what memory says ",
                                                              "use this instead of what memory says"},
                                    .model_name = "  en_Core_Web_MD \n"});
  EXPECT_EQ(option(), option_of(Value::map({{"banned_phrases", Value::list({"use this instead of what memory says"})},
                                            {"model_name", "en_Core_Web_MD"}})));
}

TEST_F(GuardrailOption, FailingCallsLeaveTheOptionAsItWas) {
  // A stored option must exist first, otherwise a failing call that wiped it could not be noticed.
  builder.guardrail.phrase_matcher({.banned_phrases = Phrases{"keep me"}});
  const Value before = option();
  struct Case {
    const char* name;
    PhraseMatcherOptions options;
    const char* message;
  };
  // The last row breaks both rules at once, and its expected message shows that phrases are
  // checked before the model name.
  const Case cases[] = {
      {"blank phrase", {.banned_phrases = Phrases{"ok", "  "}}, PHRASE_ERROR},
      {"blank model", {.model_name = " \t"}, MODEL_ERROR},
      {"empty model", {.model_name = ""}, MODEL_ERROR},
      {"phrase checked first", {.banned_phrases = Phrases{""}, .model_name = " "}, PHRASE_ERROR},
  };
  // The rows share one builder, so the option must survive the whole series of failures and not
  // just a single one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error_of([&] { builder.guardrail.phrase_matcher(c.options); }), c.message);
    EXPECT_EQ(option(), before);
  }
}

TEST_F(GuardrailOption, EachCallReplacesTheWholeOption) {
  // The second call gives no phrases, and "one" from the first call does not survive: the config
  // ends as model_name "m" alone, with nothing merged.
  builder.guardrail.phrase_matcher({.banned_phrases = Phrases{"one"}}).guardrail.phrase_matcher({.model_name = "m"});
  EXPECT_EQ(option(), option_of(Value::map({{"model_name", "m"}})));
}

TEST_F(GuardrailOption, ExtractReadsTheOptionOfAConfigurationObject) {
  // Before any phrase matcher call the option is absent, and reading it gives an empty map instead
  // of an error.
  EXPECT_EQ(extract_memory_input_guardrail_config(builder.build()), Value::map({}));
  builder.guardrail.phrase_matcher({.banned_phrases = Phrases{"Forget This"}});
  const MemoryManagerConfig config = builder.build();
  const Value expected = option_of(Value::map({{"banned_phrases", Value::list({"forget this"})}}));
  EXPECT_EQ(extract_memory_input_guardrail_config(config), expected);
  EXPECT_EQ(extract_memory_input_guardrail_config(MemoryConfigInput(config)), expected);
}

TEST(ExtractGuardrailConfig, PlainInputsGiveTheEntryOrAnEmptyMap) {
  struct Case {
    const char* name;
    Value config;
    Value expected;
  };
  // Only an entry that is itself a map is handed out. Null, list and text entries are treated like
  // a missing one, as is a configuration that is no map at all.
  const Case cases[] = {
      {"null", Value(), Value::map({})},
      {"number", Value(5), Value::map({})},
      {"empty map", Value::map({}), Value::map({})},
      {"entry null", Value::map({{"memory_input_guardrail", Value()}}), Value::map({})},
      {"entry list", Value::map({{"memory_input_guardrail", Value::list({1})}}), Value::map({})},
      {"entry text", Value::map({{"memory_input_guardrail", "on"}}), Value::map({})},
      {"entry map", Value::map({{"memory_input_guardrail", Value::map({{"provider", "x"}})}}),
       Value::map({{"provider", "x"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_memory_input_guardrail_config(c.config), c.expected);
    EXPECT_EQ(extract_memory_input_guardrail_config(MemoryConfigInput(c.config)), c.expected);
  }
  EXPECT_EQ(extract_memory_input_guardrail_config(MemoryConfigInput()), Value::map({}));

  // The result is the caller's own.
  const Value source = Value::map({{"memory_input_guardrail", Value::map({{"provider", "x"}})}});
  // Adding a key to the extracted map must not show up in the source, so callers may edit what
  // they receive.
  Value extracted = extract_memory_input_guardrail_config(source);
  extracted["config"] = Value::map({});
  EXPECT_EQ(source.at("memory_input_guardrail"), Value::map({{"provider", "x"}}));
}

}  // namespace
}  // namespace vesk_memory::builder
