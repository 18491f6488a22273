// The engine version gate and the surface checks, read from the engine's declared surface.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/surface.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_version.hpp"
#include "support/error_message.hpp"

namespace {

using test_support::runtime_error_of;

using namespace vesk_memory::clients;

// Spells out the full refusal text with only the version filled in, so any change to the range or
// the validated version must be made here too.
std::string range_message(const std::string& version) {
  return "Unsupported mem0ai version for vesk-memory SDK patches: " + version +
         ". Expected >=0.1.117,<3.0.0; validated with 2.0.1.";
}

struct KeyCase {
  std::string text;
  VersionKey key;
};

// Letters and separators only split the digit runs, and missing places are filled with zero: "0.1"
// gives {0, 1, 0} and a text without digits gives {0, 0, 0}. Leading zeros vanish, so
// "v007.08.0009+local" gives {7, 8, 9}, and a fourth run such as the 3 in "2.0.1.post3" is
// ignored.
TEST(Mem0SdkCompatVersion, VersionKeyTakesTheFirstThreeDigitRuns) {
  const KeyCase cases[] = {
      {"2.0.1", {2, 0, 1}},     {"2.0.0rc1", {2, 0, 0}}, {"1.0.0b1", {1, 0, 0}}, {"0.1", {0, 1, 0}},
      {"2.0.1.post3", {2, 0, 1}}, {"no digits", {0, 0, 0}}, {"", {0, 0, 0}},   {"v007.08.0009+local", {7, 8, 9}},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(_version_key(c.text), c.key) << c.text;
}

struct RangeCase {
  std::string version;
  bool supported;
};

// The lower bound is included and the upper one is not. Suffixes are lost before comparing, so
// "3.0.0rc1" counts as 3.0.0 and is refused, while "0.1" becomes 0.1.0 and falls below 0.1.117.
TEST(Mem0SdkCompatVersion, SupportedRangeRefusesWithTheExactMessage) {
  const RangeCase cases[] = {
      {"0.1.117", true}, {"0.1.116", false}, {"2.99.99", true}, {"3.0.0", false},
      {"3.0.0rc1", false}, {"0.1", false},   {"1.0.0", true},   {"2.0.1", true},
  };
  for (const RangeCase& c : cases) {
    const std::string message = runtime_error_of([&] { _assert_mem0ai_version_supported(c.version); });
    EXPECT_EQ(message, c.supported ? "<no RuntimeError>" : range_message(c.version)) << c.version;
  }
}

struct V2Case {
  std::string version;
  bool v2;
};

// Only the key is compared with 2.0.0, so "2.0.0rc1" already counts as v2, and "3.5.0" gets an
// answer although the range check would refuse it.
TEST(Mem0SdkCompatVersion, V2ContractFollowsTheVersionKeyWithoutRangeCheck) {
  const V2Case cases[] = {{"2.0.0rc1", true}, {"2.0.0b1", true}, {"1.9.9", false}, {"3.5.0", true}, {"0.0.1", false}};
  for (const V2Case& c : cases) EXPECT_EQ(is_mem0ai_v2_or_newer(c.version), c.v2) << c.version;
}

// Each block ends its installation before the next one begins, so the same call answers
// differently only because another surface is installed.
TEST(Mem0SdkCompatVersion, EmptyOrAbsentVersionReadsTheInstalledEngine) {
  {
    mem0::ScopedInstalledEngine legacy(&mem0::engine_surface_1x());
    EXPECT_FALSE(is_mem0ai_v2_or_newer());
    EXPECT_FALSE(is_mem0ai_v2_or_newer(""));
  }
  {
    mem0::ScopedInstalledEngine current(&mem0::engine_surface_2x());
    EXPECT_TRUE(is_mem0ai_v2_or_newer());
  }
  // A null surface stands for no engine at all. The absent version, the empty version and the full
  // check must all fail with the same message instead of treating the version as zero.
  mem0::ScopedInstalledEngine none(nullptr);
  const std::string missing = "mem0ai is required for Mem0 SDK compatibility patches";
  EXPECT_EQ(runtime_error_of([] { is_mem0ai_v2_or_newer(); }), missing);
  EXPECT_EQ(runtime_error_of([] { is_mem0ai_v2_or_newer(""); }), missing);
  EXPECT_EQ(runtime_error_of([] { assert_mem0_sdk_patch_compatibility(); }), missing);
}

// The order matters as much as the names, because parameter lists are compared position by
// position.
const std::vector<std::string> NINE{"self",     "messages", "user_id",     "agent_id", "run_id",
                                    "metadata", "infer",    "memory_type", "prompt"};

// Works on a copy, so the shared list keeps its nine names for the other cases.
std::vector<std::string> nine_plus(const std::vector<std::string>& extra) {
  std::vector<std::string> names = NINE;
  names.insert(names.end(), extra.begin(), extra.end());
  return names;
}

struct SignatureCase {
  const char* label;
  std::vector<std::string> actual;
  std::vector<std::string> expected;
  std::vector<std::string> optional;
  const char* message;  // nullptr: accepted
};

// A list passes if it equals the expected one, or the expected one with a single optional name
// left out. With 'b' and 'c' both optional, {"a"} is still refused because two names are gone. The
// error shows the full expected list, never a shortened variant, and writes lists as Python
// tuples: one name is ('a',) and none is ().
TEST(Mem0SdkCompatVersion, ParameterListsMatchOneAllowedVariant) {
  const std::vector<std::string> ten = nine_plus({"llm"});
  // Inserting before the last element puts llm ahead of prompt. The ten names are all present, so
  // only their order can cause the refusal.
  std::vector<std::string> llm_before_prompt = NINE;
  llm_before_prompt.insert(llm_before_prompt.end() - 1, "llm");
  const SignatureCase cases[] = {
      {"async add with llm", ten, ten, {"llm"}, nullptr},
      {"async add without llm", NINE, ten, {"llm"}, nullptr},
      {"llm before prompt", llm_before_prompt, ten, {"llm"},
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('self', 'messages', "
       "'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt', 'llm'), got ('self', "
       "'messages', 'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'llm', 'prompt')."},
      {"tenth name other than llm", nine_plus({"kwargs"}), ten, {"llm"},
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('self', 'messages', "
       "'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt', 'llm'), got ('self', "
       "'messages', 'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt', 'kwargs')."},
      {"optional names drop one at a time", {"a"}, {"a", "b", "c"}, {"b", "c"},
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('a', 'b', 'c'), got ('a',)."},
      {"optional name not expected adds nothing", {"a"}, {"a", "b"}, {"z"},
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('a', 'b'), got ('a',)."},
      {"empty actual", {}, {"self"}, {},
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('self',), got ()."},
  };
  for (const SignatureCase& c : cases) {
    const std::string message =
        runtime_error_of([&] { _assert_signature_params("AsyncMemory.add", c.actual, c.expected, c.optional); });
    EXPECT_EQ(message, c.message ? c.message : "<no RuntimeError>") << c.label;
  }
}

// Extra fields such as vector_store do no harm, but both named fields are needed. The message is
// the same whether one or both are missing, so it does not say which.
TEST(Mem0SdkCompatVersion, MemoryConfigMustDeclareLlmAndEmbedder) {
  const std::string refusal = "Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields";
  EXPECT_EQ(runtime_error_of([] { _assert_memory_config_surface({"vector_store", "llm", "embedder"}); }), "<no RuntimeError>");
  EXPECT_EQ(runtime_error_of([] { _assert_memory_config_surface({"vector_store", "llm"}); }), refusal);
  EXPECT_EQ(runtime_error_of([] { _assert_memory_config_surface({}); }), refusal);
}

// One changed surface per case, on a copy of the "2.x" engine; the first failing check wins.
struct SurfaceCase {
  const char* label;
  std::function<void(mem0::EngineSurface&)> change;
  std::string message;
};

// Each case starts from an accepted surface and changes one thing, so the message shows which
// check caught it. Dropping llm from add is the one change that still passes, because that
// parameter is optional.
TEST(Mem0SdkCompatVersion, FullCheckRefusesEachChangedSurface) {
  using K = mem0::ParameterKind;
  const SurfaceCase cases[] = {
      {"as declared", [](mem0::EngineSurface&) {}, "<no RuntimeError>"},
      {"add without llm",
       [](mem0::EngineSurface& s) { std::erase_if(s.async_memory_add, [](const auto& p) { return p.name == "llm"; }); },
       "<no RuntimeError>"},
      {"version out of range", [](mem0::EngineSurface& s) { s.version = "3.0.0"; }, range_message("3.0.0")},
      {"add takes arbitrary keywords",
       [](mem0::EngineSurface& s) { s.async_memory_add.push_back({"kwargs", K::var_keyword, false}); },
       "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters ('self', 'messages', "
       "'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt', 'llm'), got ('self', "
       "'messages', 'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt', 'llm', 'kwargs')."},
      {"filter processing renamed its argument",
       [](mem0::EngineSurface& s) { s.async_memory_process_metadata_filters[1].name = "filters"; },
       "Incompatible Mem0 SDK: AsyncMemory._process_metadata_filters signature changed. Expected parameters "
       "('self', 'metadata_filters'), got ('self', 'filters')."},
      {"embedder create lost vector_config",
       [](mem0::EngineSurface& s) { s.embedder_factory_create.pop_back(); },
       "Incompatible Mem0 SDK: EmbedderFactory.create signature changed. Expected parameters ('provider_name', "
       "'config', 'vector_config'), got ('provider_name', 'config')."},
      {"configuration without embedder",
       [](mem0::EngineSurface& s) { std::erase(s.memory_config_fields, "embedder"); },
       "Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields"},
      {"range fails before any surface", [](mem0::EngineSurface& s) {
         // Breaks two things at once, a version below the range and an empty create signature;
         // getting the range message proves that the version is checked first.
         s.version = "0.1.116";
         s.embedder_factory_create.clear();
       },
       range_message("0.1.116")},
  };
  for (const SurfaceCase& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next. It is declared before the
    // scope that holds its address, so it is destroyed after that scope ends.
    mem0::EngineSurface changed = mem0::engine_surface_2x();
    c.change(changed);
    mem0::ScopedInstalledEngine installed(&changed);
    EXPECT_EQ(runtime_error_of([] { assert_mem0_sdk_patch_compatibility(); }), c.message) << c.label;
  }
}

// Keeps the unmodified profiles acceptable. If the 2.x one failed by itself, the changed-surface
// cases above could no longer be put down to their change.
TEST(Mem0SdkCompatVersion, BothEngineProfilesPassAsDeclared) {
  for (const mem0::EngineSurface* surface : {&mem0::engine_surface_2x(), &mem0::engine_surface_1x()}) {
    mem0::ScopedInstalledEngine installed(surface);
    EXPECT_EQ(runtime_error_of([] { assert_mem0_sdk_patch_compatibility(); }), "<no RuntimeError>") << surface->profile;
  }
}

}  // namespace
