// The graph knowledge client's value rules: fragments, storage ids, property sanitising,
// owner identity keys and fact signatures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

namespace vesk_memory::knowledge::graph_storage {
namespace {

using host::Json;

// Text is case-folded, each run of other characters becomes one dash and dashes at the ends go, so
// "R&D / Sales" gives "r-d-sales" and "Café" loses its last letter. Where that leaves nothing, a
// digest stands in, so the fragment is not empty.
TEST(GraphStorageFragment, NormalisesTextOrHashesWhatNothingIsLeftOf) {
  struct Case {
    const char* input;
    const char* fragment;
  };
  // "Straße" needs full case folding, since plain lower-casing would keep the ß and then lose it
  // as a non-ASCII letter. The Kelvin sign shows the order of steps: folded first it becomes k,
  // whereas filtering first would drop it and leave a single "k".
  const Case cases[] = {
      {"", "465df9ded599"},          // the 12 first hex digits of sha256('{"value": ""}')
      {"   ", "7b7f9ba303a2"},       // hashed untrimmed
      {"Alice", "alice"},           {" alice ", "alice"},         {"ALICE", "alice"},
      {"Bob Smith", "bob-smith"},   {"R&D / Sales", "r-d-sales"}, {"__x__", "x"},
      {"Café", "caf"},              {"Straße", "strasse"},        {"K\u212a", "kk"},  // Kelvin sign folds to k
      {"a1-B2", "a1-b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_storage_fragment(c.input), c.fragment);
  }
  // Letters outside ASCII leave no readable part, so two such names are told apart by their
  // digests alone. The expected value comes from hash_record over the same one-member record, cut
  // to 12 digits.
  const std::string cjk = normalize_storage_fragment("日本");
  EXPECT_EQ(cjk.size(), 12u);
  EXPECT_EQ(cjk, hash_record({{"value", "日本"}}).substr(0, 12));
}

// The readable part may be the same for different owners, so the digest is what keeps their
// storage apart. It is taken from the id before trimming or folding: "alice", " alice " and
// "ALICE" share the word but have three digests.
TEST(GraphStorageFragment, AnOwnersFragmentAddsADigestOfTheExactId) {
  struct Case {
    const char* input;
    const char* fragment;
  };
  const Case cases[] = {
      {"john.doe@corp.com", "john-doe-corp-com-898d8dbb7ada"},
      {"john_doe@corp.com", "john-doe-corp-com-bd46a52a8b60"},
      {"alice", "alice-71a8820cbd89"},
      {" alice ", "alice-0b59fdd203e4"},
      {"ALICE", "alice-275159e9c7e0"},
      {"", "465df9ded599"},     // nothing readable: the digest alone, as for any fragment
      {"   ", "7b7f9ba303a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_identity_fragment(c.input), c.fragment);
  }
  // With no readable part the digest is not added a second time; both functions return the same 12
  // digits.
  EXPECT_EQ(normalize_identity_fragment("日本"), normalize_storage_fragment("日本"));
}

// A value that is not text counts as no app rather than being converted, so 7 does not become "7".
// Metadata that is not a mapping is accepted too and gives nothing instead of throwing.
TEST(GraphStorageAppId, IsTheTrimmedTextOrNothing) {
  struct Case {
    const char* name;
    Json metadata;
    std::optional<std::string> app_id;
  };
  const Case cases[] = {
      {"plain", {{"app_id", "shop"}}, "shop"},
      {"padded", {{"app_id", "  shop \t"}}, "shop"},
      {"blank", {{"app_id", "   "}}, std::nullopt},
      {"a number", {{"app_id", 7}}, std::nullopt},
      {"null", {{"app_id", nullptr}}, std::nullopt},
      {"absent", {{"other", "x"}}, std::nullopt},
      {"not a mapping", Json::array({"app_id"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_app_id(c.metadata), c.app_id);
  }
}

// The id is "memory:", an optional app part, the user, the type and the node id, joined by colons.
// App and user carry a digest; type and node id are merely folded. A raw id that already starts
// with the exact prefix for this scope comes back untouched, so building an id twice is harmless:
// "memory:alice-71a8820cbd89:person:Bob Smith" keeps its capitals and blank.
TEST(GraphStorageId, JoinsPrefixAppUserTypeAndIdFragments) {
  struct Case {
    const char* name;
    StorageIdScope scope;
    const char* id;
  };
  // A prefix belonging to another user, type or app does not count as scoped. The whole raw id is
  // then folded into the last part, its colons turned to dashes, so it cannot land in the other
  // scope. A missing user and an empty one share the fragment 465df9ded599, while a missing app
  // leaves out its part altogether.
  const Case cases[] = {
      {"plain", {.user_id = "Alice Smith", .node_type = "Person", .raw_node_id = "Bob O'Neil"},
       "memory:alice-smith-b913ae13fa54:person:bob-o-neil"},
      {"no user", {.node_type = "Person", .raw_node_id = "Bob"}, "memory:465df9ded599:person:bob"},
      {"empty user", {.user_id = "", .node_type = "Person", .raw_node_id = "Bob"}, "memory:465df9ded599:person:bob"},
      {"users that fold alike stay apart", {.user_id = "john_doe@corp.com", .node_type = "Person", .raw_node_id = "Bob"},
       "memory:john-doe-corp-com-bd46a52a8b60:person:bob"},
      {"already scoped", {.user_id = "alice", .node_type = "Person", .raw_node_id = "memory:alice-71a8820cbd89:person:Bob Smith"},
       "memory:alice-71a8820cbd89:person:Bob Smith"},
      {"scoped for another user", {.user_id = "ALICE", .node_type = "Person", .raw_node_id = "memory:alice-71a8820cbd89:person:bob"},
       "memory:alice-275159e9c7e0:person:memory-alice-71a8820cbd89-person-bob"},
      {"scoped for another type", {.user_id = "alice", .node_type = "Company", .raw_node_id = "memory:alice-71a8820cbd89:person:Bob"},
       "memory:alice-71a8820cbd89:company:memory-alice-71a8820cbd89-person-bob"},
      {"prefix is case-sensitive", {.user_id = "", .node_type = "person", .raw_node_id = "Memory:465df9ded599:person:bob"},
       "memory:465df9ded599:person:memory-465df9ded599-person-bob"},
      {"prefix needs its colon", {.user_id = "", .node_type = "person", .raw_node_id = "memory:465df9ded599:person"},
       "memory:465df9ded599:person:memory-465df9ded599-person"},
      {"empty id part", {.user_id = "", .node_type = "person", .raw_node_id = "memory:465df9ded599:person:"},
       "memory:465df9ded599:person:"},
      {"app scoped", {.app_id = "App X", .user_id = "alice", .node_type = "Person", .raw_node_id = "Bob"},
       "memory:app-x-f3fdc4469fee:alice-71a8820cbd89:person:bob"},
      {"app scoped, already scoped", {.app_id = "x", .user_id = "", .node_type = "Person", .raw_node_id = "memory:x-75e5bf35571b:465df9ded599:person:Bob"},
       "memory:x-75e5bf35571b:465df9ded599:person:Bob"},
      {"plain id under an app", {.app_id = "x", .user_id = "", .node_type = "Person", .raw_node_id = "memory:465df9ded599:person:bob"},
       "memory:x-75e5bf35571b:465df9ded599:person:memory-465df9ded599-person-bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_storage_node_id(c.scope), c.id);
  }
}

// Here the user part has no digest, so "ALICE" and "alice" reach the same id, and the app is
// ignored. An id in this form can therefore belong to more than one owner and does not prove whose
// node it is.
TEST(GraphStorageId, TheEarlierFormFoldsEveryPartAndHasNoAppPart) {
  struct Case {
    const char* name;
    StorageIdScope scope;
    std::optional<std::string> id;
  };
  // The check for an already scoped id uses this form's own prefix, "memory:alice:person:". A raw
  // id carrying the current prefix has no earlier counterpart, so the result is nullopt rather
  // than a folded "memory:alice:person:memory-alice-...", and callers must handle that.
  const Case cases[] = {
      {"plain", {.user_id = "Alice Smith", .node_type = "Person", .raw_node_id = "Bob O'Neil"},
       "memory:alice-smith:person:bob-o-neil"},
      {"no user", {.node_type = "Person", .raw_node_id = "Bob"}, "memory:465df9ded599:person:bob"},
      {"users that fold alike meet", {.user_id = "ALICE", .node_type = "Person", .raw_node_id = "Bob"},
       "memory:alice:person:bob"},
      {"an app leaves no part", {.app_id = "x", .user_id = "alice", .node_type = "Person", .raw_node_id = "Bob"},
       "memory:alice:person:bob"},
      {"scoped in the earlier form", {.user_id = "alice", .node_type = "Person", .raw_node_id = "memory:alice:person:Bob Smith"},
       "memory:alice:person:Bob Smith"},
      {"scoped in the current form: none",
       {.user_id = "alice", .node_type = "Person", .raw_node_id = "memory:alice-71a8820cbd89:person:bob"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_earlier_storage_node_id(c.scope), c.id);
  }
}

TEST(GraphStorageIdentityKey, TailAndSourcePartMatchTheKeysOfTheirOwnerAlone) {
  // A value holding the other's text is escaped in the key, so it never ends or holds it.
  const Json sly_user = R"(x","user_id":"u1)";
  // The quotes inside this value are written as \" in the key. The searched text needs a bare
  // quote right after its comma, so the copy of s1's part held here does not match.
  const std::string sly_source = R"(s2","user_id":null,"source_id":"s1)";
  struct Case {
    const char* name;
    std::string key;
    bool of_user_u1;
    bool of_source_s1;
  };
  // Matching is exact on case, so "U1" is not "u1". The agent id comes before both searched parts
  // and so has no effect on either result.
  const Case cases[] = {
      {"u1's key of s1", build_identity_key("s1", "u1", "a1"), true, true},
      {"u1's key of s2", build_identity_key("s2", "u1", nullptr), true, false},
      {"another user's key of s1", build_identity_key("s1", "U1", nullptr), false, true},
      {"a user id ending like u1's", build_identity_key("s1", sly_user, nullptr), false, true},
      {"a source id holding s1's part", build_identity_key(sly_source, "u1", nullptr), true, false},
      {"no user", build_identity_key("s1", nullptr, nullptr), false, true},
  };
  // Both texts rely on the key's sorted, blank-free layout: user_id is last, so a suffix test
  // finds the user, and source_id sits in the middle, so a substring test finds the source. The
  // closing quote stops "s1" from matching "s10". Changing the member order or the spacing of keys
  // would break both matches.
  const std::string tail = identity_key_user_tail("u1");
  const std::string part = identity_key_source_part("s1");
  EXPECT_EQ(tail, R"(,"user_id":"u1"})");
  EXPECT_EQ(part, R"(,"source_id":"s1","user_id":)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.key));
    EXPECT_EQ(c.key.ends_with(tail), c.of_user_u1);
    EXPECT_EQ(c.key.find(part) != std::string::npos, c.of_source_s1);
  }
  // No user is written as a bare null, without quotes, so it stays distinct from a user whose id
  // is the text "null".
  EXPECT_TRUE(build_identity_key("s1", nullptr, nullptr).ends_with(identity_key_user_tail(nullptr)));
}

// Neo4j properties cannot hold maps or nested lists, so such values are stored as JSON text. A
// null member is dropped, as "a" shows, but a null inside a list makes the whole list text.
TEST(GraphStorageSanitiser, KeepsPrimitivesAndUniformListsAndWritesTheRestAsJson) {
  const Json input = {{"a", nullptr},
                      {"b", {1, 2, 3}},
                      {"c", Json::array()},
                      {"d", {1, nullptr}},
                      {"e", {{"z", 1}, {"a", {1, 2}}}},
                      {"f", {{"k", "é"}}},
                      {"g", 2.5},
                      {"h", {1, "x", true}},
                      {"i", {1, 2.5}},
                      {"j", {"x", "y"}},
                      {"k", {true, false}},
                      {"l", {{1}, {2}}},
                      {"m", false}};
  // The text form has sorted keys, a blank after each comma and colon, and escapes for letters
  // outside ASCII, so "e" starts with "a" though the input had "z" first. A list mixing whole
  // numbers and fractions is not uniform: [1, 2.5] becomes text. An empty list stays a list.
  const Json expected = {{"b", {1, 2, 3}},
                         {"c", Json::array()},
                         {"d", "[1, null]"},
                         {"e", R"({"a": [1, 2], "z": 1})"},
                         {"f", R"({"k": "\u00e9"})"},
                         {"g", 2.5},
                         {"h", R"([1, "x", true])"},
                         {"i", "[1, 2.5]"},
                         {"j", {"x", "y"}},
                         {"k", {true, false}},
                         {"l", "[[1], [2]]"},
                         {"m", false}};
  EXPECT_EQ(sanitize_properties(input).dump(), expected.dump());
}

// Keys are matched as text, so the same ids must give the same bytes. Sorted members, no blanks
// and ASCII escapes see to that; this is tighter than the sanitiser's JSON, which puts blanks
// after separators.
TEST(GraphStorageIdentityKey, WritesSortedCompactAsciiJson) {
  struct Case {
    const char* source;
    Json user;
    Json agent;
    const char* key;
  };
  // An absent user or agent is written as null, not left out, so the three members stay in their
  // places.
  const Case cases[] = {
      {"s1", "u1", nullptr, R"({"agent_id":null,"source_id":"s1","user_id":"u1"})"},
      {"s1", "Zoë", "a1", R"({"agent_id":"a1","source_id":"s1","user_id":"Zo\u00eb"})"},
      {"kg-memory-row:m1", nullptr, nullptr, R"({"agent_id":null,"source_id":"kg-memory-row:m1","user_id":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(build_identity_key(c.source, c.user, c.agent), c.key);
    const ParsedIdentity parsed = parse_identity_key(c.key);
    EXPECT_EQ(parsed.source_id, c.source);
    EXPECT_EQ(parsed.user_id, c.user);
    EXPECT_EQ(parsed.agent_id, c.agent);
  }
}

// An absent source reads as empty text, while an absent user or agent reads as null. Empty text
// for a user also becomes null, so after parsing the two cannot be told apart. Unknown members are
// ignored.
TEST(GraphStorageIdentityKey, ReadsEmptyMembersAsAbsent) {
  const ParsedIdentity parsed = parse_identity_key(R"({"user_id":"","agent_id":"a","extra":1})");
  EXPECT_EQ(parsed.source_id, "");
  EXPECT_EQ(parsed.user_id, nullptr);
  EXPECT_EQ(parsed.agent_id, "a");
}

// Keys as written are read without a JSON tree; every key, written or not, must read as its
// JSON text says.
TEST(GraphStorageIdentityKey, EveryFormReadsAsItsJsonText) {
  // The first three have exactly the written layout with no escapes. The others depart from it
  // through escapes, blanks, member order, an extra or missing member, values that are not text,
  // or raw UTF-8.
  const char* keys[] = {
      R"({"agent_id":"a1","source_id":"s1","user_id":"u1"})",
      R"({"agent_id":null,"source_id":null,"user_id":null})",
      R"({"agent_id":"","source_id":"","user_id":""})",
      R"({"agent_id":"a \"q\"","source_id":"s\\1","user_id":"Zo\u00eb"})",
      R"({"agent_id":"a1", "source_id":"s1", "user_id":"u1"})",
      R"({"user_id":"u1","source_id":"s1","agent_id":"a1"})",
      R"({"agent_id":"a1","source_id":"s1","user_id":"u1","extra":1})",
      R"({"agent_id":7,"source_id":8,"user_id":true})",
      R"({"agent_id":"a1","source_id":"s1"})",
      "{\"agent_id\":\"Zo\xc3\xab\",\"source_id\":\"s1\",\"user_id\":\"u1\"}",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const Json tree = host::json_loads(key);
    // The expected id comes from the full JSON tree. Missing, null and empty members all become
    // null, while 7 and true are truthy and stay as they are.
    auto id = [&](const char* name) { return tree.contains(name) && host::truthy(tree[name]) ? tree[name] : Json(nullptr); };
    const ParsedIdentity parsed = parse_identity_key(key);
    // The source id is turned into text, so 8 reads as "8"; user and agent keep their JSON type,
    // so true and 7 are compared unconverted.
    EXPECT_EQ(parsed.source_id, id("source_id").is_null() ? "" : host::py_str(id("source_id")));
    EXPECT_EQ(parsed.user_id, id("user_id"));
    EXPECT_EQ(parsed.agent_id, id("agent_id"));
    // Read in place only where the text holds ids as written, each as the tree reads it.
    if (const auto view = read_written_identity_key(key)) {
      // The in-place view has no null: a null id and an empty one are both expected as empty text.
      auto text_of = [&](const char* name) { return id(name).is_null() ? std::string() : id(name).get<std::string>(); };
      EXPECT_EQ(view->source_id, text_of("source_id"));
      EXPECT_EQ(view->user_id, text_of("user_id"));
      EXPECT_EQ(view->agent_id, text_of("agent_id"));
    }
  }
  // The loop above accepts a reader that declines a key, so without this line one that declined
  // them all would pass.
  for (const char* written : {keys[0], keys[1], keys[2]}) EXPECT_TRUE(read_written_identity_key(written)) << written;
  // A written key with anything after it, or cut short, is no JSON.
  for (const char* broken : {R"({"agent_id":null,"source_id":"s1","user_id":"u1"}x)",
                             R"({"agent_id":null,"source_id":"s1","user_id":"u1)", R"({"agent_id":nul)"}) {
    SCOPED_TRACE(broken);
    // The in-place reader has to check the end of the text as well as its start, since the first
    // of these is a complete key followed by one more character. Had it accepted that, the error
    // from the full parse would be lost.
    EXPECT_THROW(parse_identity_key(broken), host::JSONDecodeError);
    EXPECT_FALSE(read_written_identity_key(broken));
  }
}

// The safe parse turns the exception into an empty result and one warning. Text that is no JSON
// and JSON that is no object give different error types. The message names the type but not the
// key, which may hold a user's id.
TEST(GraphStorageIdentityKey, TheSafeParseLogsEachMalformedKeyByItsErrorType) {
  struct Case {
    const char* key;
    const char* error_type;
  };
  const Case cases[] = {
      {"not json", "JSONDecodeError"},
      {"[1, 2]", "AttributeError"},
      {"42", "AttributeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh capture for each key lets the check below demand exactly one warning, with none
    // carried over from the case before.
    test_support::LogCapture logs("GraphDataStoreKnowledgeClient");
    EXPECT_FALSE(safe_parse_identity_key(c.key).has_value());
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
              std::vector<std::string>{std::string("knowledge_owner_identity_cleanup_skipped error_type=") + c.error_type});
  }
  // The plain parse lets the same errors through to its caller. An empty list is refused like any
  // other list, not read as a key with no ids.
  EXPECT_THROW(parse_identity_key("not json"), host::JSONDecodeError);
  EXPECT_THROW(parse_identity_key("[]"), host::AttributeError);
}

// The key of a fact's content is equal exactly where the signature is, over contents that
// differ in case, blanks, order, and in where one part ends and the next begins.
TEST(GraphStorageFactSignature, ContentKeysAreEqualExactlyWhereSignaturesAre) {
  // One fact's four inputs, passed in this order to both functions. Entities, relations and path
  // are separate lists, so "Ann" as an entity is not the same content as "Ann" as a relation.
  struct Content {
    std::string text;
    std::vector<std::string> entities, relations, path;
  };
  // Several rows would look alike if their parts were simply joined: {"An", "n"} and {"A", "nn"}
  // both spell "Ann", and {"Ann", ""} adds nothing visible.
  const std::vector<Content> contents = {
      {"Ann -[KNOWS]-> Bob", {"Ann", "Bob"}, {"KNOWS"}, {"Ann", "KNOWS", "Bob"}},
      {" ann -[knows]-> BOB", {"ANN ", "bob"}, {"knows"}, {"ann", "KNOWS", "bob"}},
      {"Bob -[KNOWS]-> Ann", {"Bob", "Ann"}, {"KNOWS"}, {"Bob", "KNOWS", "Ann"}},
      {"Ann", {"Ann"}, {}, {"Ann"}},
      {"Ann", {}, {"Ann"}, {"Ann"}},
      {"Ann", {"An", "n"}, {}, {"Ann"}},
      {"Ann", {"A", "nn"}, {}, {"Ann"}},
      {"Ann", {"Ann", ""}, {}, {"Ann"}},
      {"Straße", {}, {}, {}},
      {"STRASSE", {}, {}, {}},
      {"1:a", {}, {}, {}},
      {"", {"a"}, {}, {}},
      // Every ASCII blank str.strip() removes, and one it keeps inside.
      {"\x1c\v\f" "Ann\x1f\r", {"\tAnn\x1d", "\x1e" "Bob\n"}, {"KNOWS"}, {"Ann", "KNOWS", "Bob"}},
      {"ann", {"ann", "bob"}, {"knows"}, {"ann", "knows", "bob"}},
      {"a nn", {"ann", "bob"}, {"knows"}, {"ann", "knows", "bob"}},
      {"\x1b ann", {"ann", "bob"}, {"knows"}, {"ann", "knows", "bob"}},
      {"Ünal \x1c", {}, {}, {}},
      {"ünal", {}, {}, {}},
  };
  // All 18 contents are paired in both orders and with themselves, 324 comparisons, so a new row
  // is checked against the others without further code.
  for (const Content& a : contents) {
    for (const Content& b : contents) {
      SCOPED_TRACE(a.text + " / " + b.text);
      // Two yes-or-no answers are compared, which catches a key that merges facts the signature
      // separates as well as one that splits facts it joins. Which pairs are equal is not fixed
      // here; the next test pins some of them down.
      EXPECT_EQ(fact_content_key(a.text, a.entities, a.relations, a.path) ==
                    fact_content_key(b.text, b.entities, b.relations, b.path),
                build_fact_signature(a.text, a.entities, a.relations, a.path) ==
                    build_fact_signature(b.text, b.entities, b.relations, b.path));
    }
  }
}

TEST(GraphStorageFactSignature, IgnoresCaseAndSurroundingBlanksButNotOrder) {
  const std::string base = build_fact_signature("Ann -[KNOWS]-> Bob", {"Ann", "Bob"}, {"KNOWS"}, {"Ann", "KNOWS", "Bob"});
  // Blanks are trimmed from the entities as well as from the text, and case is folded in all four
  // inputs.
  EXPECT_EQ(build_fact_signature("  ann -[knows]-> BOB ", {" ANN", "bob "}, {"knows"}, {"ann", "knows", "bob"}), base);
  // Order carries the direction of the relation, so Bob knowing Ann must stay a separate fact from
  // Ann knowing Bob.
  EXPECT_NE(build_fact_signature("Bob -[KNOWS]-> Ann", {"Bob", "Ann"}, {"KNOWS"}, {"Bob", "KNOWS", "Ann"}), base);
  // 64 characters is the length of a full SHA-256 digest in hex, unlike the 12 digits kept in
  // storage fragments.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(build_fact_signature("Straße", {}, {}, {}), build_fact_signature("STRASSE", {}, {}, {}));
  // Text with and without letters outside ASCII folds alike.
  EXPECT_EQ(build_fact_signature("ÜNAL -[KNOWS]-> Bob", {"ÜNAL"}, {}, {}),
            build_fact_signature("ünal -[knows]-> bob", {"ünal"}, {}, {}));
  // Greek has a second small sigma, ς, for the end of a word. Case folding maps it to σ, whereas
  // lower-casing alone would leave the two spellings with different signatures.
  EXPECT_EQ(build_fact_signature("Σίσυφος Ann", {}, {}, {}), build_fact_signature("σίσυφοσ ANN", {}, {}, {}));
}

}  // namespace
}  // namespace vesk_memory::knowledge::graph_storage
