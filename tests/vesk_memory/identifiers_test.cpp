// clients::admit_identifiers, the identifier rule on its own: what each operation's ids become,
// and what it refuses with which MemoryInputError.
#include "vesk_memory/clients/identifiers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients::identifiers_test {
namespace {

using host::Json;

// The refusal of `call`: its message and debug_info, or nothing when it raised none.
template <class Call>
std::optional<std::pair<std::string, Json>> refusal_of(Call call) {
  // Only MemoryInputError counts as a refusal. Any other exception leaves this function and fails
  // the test, so it cannot be mistaken for an admitted id.
  try {
    call();
  } catch (const MemoryInputError& e) {
    return std::pair{e.message(), e.debug_info()};
  }
  return std::nullopt;
}

// admit_identifiers edits the arguments in place and has to treat each argument type alike, so
// each id is sent through six of them, as user and as agent. For example " al ice " becomes "al
// ice": the ends are stripped, the inner space stays.
TEST(AdmitIdentifiers, StripsSurroundingWhiteSpaceAsTheFilterPipelineDoes) {
  struct Case {
    const char* name;
    std::string given;
    std::optional<std::string> read_as;  // nothing: missing
  };
  // Some literals are split before "alice" because a hex escape takes in as many hex digits as
  // follow, and 'a' is one of them.
  const Case cases[] = {
      {"plain", "alice", "alice"},
      {"spaces", "  alice ", "alice"},
      {"newline and tab", "\talice\n", "alice"},
      {"carriage return, form feed, vertical tab", "\r\f\valice\r\n", "alice"},
      {"no-break space", "\xc2\xa0" "alice\xc2\xa0", "alice"},
      {"ideographic space", "\xe3\x80\x80" "alice\xe3\x80\x80", "alice"},
      {"line separator and NEL", "\xe2\x80\xa8" "alice\xc2\x85", "alice"},
      {"inner white space stays", " al ice ", "al ice"},
      // U+200B ZERO WIDTH SPACE is no white space (Python's str.isspace).
      {"zero-width space stays", "\xe2\x80\x8b" "alice", "\xe2\x80\x8b" "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchArgs search{.query = "q", .user_id = c.given, .agent_id = c.given};
    admit_identifiers(search);
    EXPECT_EQ(search.user_id, c.read_as);
    EXPECT_EQ(search.agent_id, c.read_as);

    ListMemoriesArgs list{.user_id = c.given, .agent_id = c.given};
    admit_identifiers(list);
    EXPECT_EQ(list.user_id, c.read_as);
    EXPECT_EQ(list.agent_id, c.read_as);

    DeleteArgs del{.user_id = c.given, .agent_id = c.given};
    admit_identifiers(del);
    EXPECT_EQ(del.user_id, c.read_as);
    EXPECT_EQ(del.agent_id, c.read_as);

    DeleteByUserQueryArgs query{.query = "q", .user_id = c.given, .agent_id = c.given};
    admit_identifiers(query);
    EXPECT_EQ(query.user_id, c.read_as);
    EXPECT_EQ(query.agent_id, c.read_as);

    UpdateArgs update{.memory_id = "m1", .user_id = c.given, .agent_id = c.given};
    admit_identifiers(update);
    EXPECT_EQ(update.user_id, c.read_as);
    EXPECT_EQ(update.agent_id, c.read_as);

    // An add's blank id becomes empty, which the add refuses.
    AddArgs add{.user_id = c.given, .agent_id = c.given};
    admit_identifiers(add);
    EXPECT_EQ(add.user_id, c.read_as.value_or(""));
    EXPECT_EQ(add.agent_id, c.read_as.value_or(""));
    // Applied again, nothing changes.
    admit_identifiers(add);
    // The ids are already stripped, so a second pass has to leave them as they are.
    EXPECT_EQ(add.user_id, c.read_as.value_or(""));
  }
  // Neither value raises here: for an add, admit_identifiers only empties the id. The second mixes
  // ASCII blanks with multi-byte ones, so stripping must go by whole characters.
  for (const std::string blank : {"", " \t\n\xc2\xa0\xe3\x80\x80"}) {
    SCOPED_TRACE("blank '" + blank + "'");
    // An add's blank id becomes empty, which the add refuses.
    AddArgs add{.user_id = blank, .agent_id = blank};
    admit_identifiers(add);
    EXPECT_EQ(add.user_id, "");
    EXPECT_EQ(add.agent_id, "");
  }
  // Absent stays absent.
  SearchArgs absent{.query = "q"};
  // A missing id must not turn into an empty string, since on a search the two mean different
  // things: no restriction, or a mistake to refuse.
  admit_identifiers(absent);
  EXPECT_EQ(absent.user_id, std::nullopt);
  EXPECT_EQ(absent.agent_id, std::nullopt);
}

// A blank id on a read, update or delete would mean "every user" (or agent) if read as absent:
// each is refused naming the field, with how to mean that.
TEST(AdmitIdentifiers, RefusesABlankIdOnEveryReadUpdateAndDelete) {
  const std::optional<std::string> user = "alice";
  struct Call {
    const char* name;
    // Hides the differing argument types behind one signature, so a single loop can drive all five
    // operations.
    std::function<void(std::optional<std::string>, std::optional<std::string>)> admit;
  };
  const Call calls[] = {
      {"search", [](auto u, auto a) { SearchArgs args{.query = "q", .user_id = u, .agent_id = a}; admit_identifiers(args); }},
      {"list", [](auto u, auto a) { ListMemoriesArgs args{.user_id = u, .agent_id = a}; admit_identifiers(args); }},
      {"delete", [](auto u, auto a) { DeleteArgs args{.user_id = u, .agent_id = a}; admit_identifiers(args); }},
      {"delete by query",
       [](auto u, auto a) { DeleteByUserQueryArgs args{.query = "q", .user_id = u, .agent_id = a}; admit_identifiers(args); }},
      {"update",
       [](auto u, auto a) { UpdateArgs args{.memory_id = "m1", .user_id = u, .agent_id = a}; admit_identifiers(args); }},
  };
  for (const Call& call : calls) {
    for (const std::string blank : {"", " ", "\t\n\xc2\xa0\xe3\x80\x80"}) {
      SCOPED_TRACE(std::string(call.name) + " with '" + blank + "'");
      // The other id is valid, so the refusal can come only from the blank one. The debug_info is
      // compared whole: a blank id carries no max_bytes, unlike the length and UTF-8 refusals.
      EXPECT_EQ(refusal_of([&] { call.admit(blank, "bot"); }),
                (std::pair<std::string, Json>{"user_id is blank; leave user_id out to mean every user",
                                              {{"class_name", "MemoryInputError"},
                                               {"argument", "user_id"},
                                               {"error_type", "blank"}}}));
      EXPECT_EQ(refusal_of([&] { call.admit(user, blank); }),
                (std::pair<std::string, Json>{"agent_id is blank; leave agent_id out to mean every agent",
                                              {{"class_name", "MemoryInputError"},
                                               {"argument", "agent_id"},
                                               {"error_type", "blank"}}}));
      // With user_id left out, the blank agent_id must still be refused. value_or turns an
      // unexpected admission into an empty message, which fails the comparison instead of reading
      // an empty optional.
      EXPECT_EQ(refusal_of([&] { call.admit(std::nullopt, blank); }).value_or(std::pair<std::string, Json>{}).first,
                "agent_id is blank; leave agent_id out to mean every agent");
    }
    // Leaving user_id out is the accepted way to mean every user, so it must pass.
    EXPECT_EQ(refusal_of([&] { call.admit(std::nullopt, "bot"); }), std::nullopt) << call.name;
  }
}

TEST(AdmitIdentifiers, RefusesIdsNotUtf8OrLongerThanTheLimitNamingTheField) {
  // The limit counts bytes, and an id of exactly this length is still admitted.
  const std::string at_limit(MAX_IDENTIFIER_BYTES, 'a');
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> why;  // nothing: admitted
    const char* error_type;
  };
  // Length is measured after stripping: the second case is 256 bytes plus 5 bytes of white space,
  // 261 as given, and passes. The multi-byte case starts as 258 'x' and swaps two of them for the
  // two-byte é, giving 258 bytes in 257 characters.
  const Case cases[] = {
      {"at the limit", at_limit, std::nullopt, ""},
      {"at the limit once stripped", " \xe3\x80\x80" + at_limit + "\n", std::nullopt, ""},
      {"one byte over", at_limit + "a", "is longer than 256 bytes", "too_long"},
      {"over in multi-byte characters", std::string(129 * 2, 'x').replace(0, 2, "\xc3\xa9"), "is longer than 256 bytes",
       "too_long"},
      {"stray continuation byte", "alice\x80", "is not valid UTF-8", "invalid_utf8"},
      {"lone surrogate", "alice\xed\xa0\x80", "is not valid UTF-8", "invalid_utf8"},
      {"truncated sequence", "alice\xe3\x80", "is not valid UTF-8", "invalid_utf8"},
      {"overlong form", "\xc0\xaf" "alice", "is not valid UTF-8", "invalid_utf8"},
      {"byte never used", "alice\xff", "is not valid UTF-8", "invalid_utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from this lambda only, so the remaining operations of the case are
    // still checked. It returns nothing because ASSERT macros need a void function.
    const auto expect = [&](const auto& refusal, const std::string& field) {
      if (!c.why) {
        EXPECT_EQ(refusal, std::nullopt);
        return;
      }
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->first, field + " " + *c.why);
      // max_bytes is expected for invalid UTF-8 as well as for ids that are too long.
      EXPECT_EQ(refusal->second, (Json{{"class_name", "MemoryInputError"},
                                       {"argument", field},
                                       {"error_type", c.error_type},
                                       {"max_bytes", MAX_IDENTIFIER_BYTES}}));
    };
    expect(refusal_of([&] {
             AddArgs args{.user_id = c.id, .agent_id = "a"};
             admit_identifiers(args);
           }),
           "user_id");
    expect(refusal_of([&] {
             SearchArgs args{.query = "q", .user_id = "u", .agent_id = c.id};
             admit_identifiers(args);
           }),
           "agent_id");
    expect(refusal_of([&] {
             ListMemoriesArgs args{.agent_id = c.id};
             admit_identifiers(args);
           }),
           "agent_id");
    expect(refusal_of([&] {
             DeleteByUserQueryArgs args{.query = "q", .user_id = c.id};
             admit_identifiers(args);
           }),
           "user_id");
    // Memory ids are checked as given (not stripped: padding of an id at the limit puts it over).
    if (c.id == at_limit || c.why) {
      expect(refusal_of([&] {
               UpdateArgs args{.memory_id = c.id, .user_id = "u"};
               admit_identifiers(args);
             }),
             "memory_id");
      // Two good ids come first, so the refusal has to name the position of the bad one, counted
      // from zero.
      expect(refusal_of([&] {
               DeleteArgs args{.memory_ids = std::vector<std::string>{"m1", "m2", c.id}, .user_id = "u"};
               admit_identifiers(args);
             }),
             "memory_ids[2]");
    }
  }
}

// Memory ids are the library's own: matched as given, never stripped. One blank or with white
// space at its ends (a line end copied with it) is no memory's id: refused, named as such, on
// every operation that takes one, never answered "not found".
TEST(AdmitIdentifiers, MemoryIdsAreMatchedAsGivenAndOneWithWhiteSpaceAtItsEndsIsRefused) {
  // One call shows both rules side by side: the user id loses its blanks, while the memory id
  // keeps its inner space untouched.
  UpdateArgs update{.memory_id = "m 1", .user_id = " u "};
  admit_identifiers(update);
  EXPECT_EQ(update.memory_id, "m 1");
  EXPECT_EQ(update.user_id, "u");

  struct Case {
    const char* name;
    std::string id;
    const char* why;
    const char* error_type;
  };
  // The cases store only a pointer to this text, so it must be declared before them and outlive
  // them.
  const std::string spaced_why =
      "has white space at its ends (a line end or a space copied with it?); give the id exactly as the library "
      "answered it";
  // The cases also fix which reason wins when several apply. Blanks alone are "blank", not
  // "white_space_at_ends". A line end at the end of an id is "white_space_at_ends", although it is
  // a control character too; "control_character" is left for one inside, as in "m1\nm2".
  const Case cases[] = {
      {"line end copied with it", "0b7c5e9a-1f2d-4c3b-9a8e-6d5f4c3b2a10\n", spaced_why.c_str(), "white_space_at_ends"},
      {"leading space", " m1", spaced_why.c_str(), "white_space_at_ends"},
      {"ideographic space", "m1\xe3\x80\x80", spaced_why.c_str(), "white_space_at_ends"},
      {"empty", "", "is blank; give the id of a memory as the library answered it", "blank"},
      {"spaces only", "  \t", "is blank; give the id of a memory as the library answered it", "blank"},
      {"line break inside", "m1\nm2",
       "holds a control character (a line break?); give the id exactly as the library answered it",
       "control_character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expect = [&](const auto& refusal, const std::string& field) {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->first, field + " " + c.why);
      EXPECT_EQ(refusal->first.find('\n'), std::string::npos);  // the id is never echoed
      // value() with a default makes a missing error_type fail the comparison instead of throwing.
      EXPECT_EQ(refusal->second.value("error_type", ""), c.error_type);
    };
    expect(refusal_of([&] {
             UpdateArgs args{.memory_id = c.id, .user_id = "u"};
             admit_identifiers(args);
           }),
           "memory_id");
    expect(refusal_of([&] {
             HistoryArgs args{.memory_id = c.id, .user_id = "u"};
             admit_identifiers(args);
           }),
           "memory_id");
    expect(refusal_of([&] {
             // The good id in front shows that the whole list is checked, not just its first
             // entry.
             DeleteArgs args{.memory_ids = std::vector<std::string>{"m1", c.id}, .user_id = "u"};
             admit_identifiers(args);
           }),
           "memory_ids[1]");
  }
}

TEST(AdmitIdentifiers, AnEmptyMemoryIdListNamesNoMemory) {
  // An empty list and an absent one must stay apart: the first selects nothing, while the second
  // leaves the delete to go by user_id. Taking one for the other would turn a delete of no
  // memories into a delete by user.
  EXPECT_TRUE(names_no_memory(DeleteArgs{.memory_ids = std::vector<std::string>{}, .user_id = "u"}));
  EXPECT_FALSE(names_no_memory(DeleteArgs{.user_id = "u"}));
  // A list holding a blank id is not empty. It counts as naming something, so the blank entry can
  // be refused as a mistake rather than passed over.
  EXPECT_FALSE(names_no_memory(DeleteArgs{.memory_ids = std::vector<std::string>{""}}));
}

// Admitted once a call: the layers under the entry receive the arguments moved, mark and all;
// a copy (a layer building its own request) carries no mark, so its ids are admitted afresh.
TEST(AdmitIdentifiers, MarksWhatItAdmittedAndACopyIsAdmittedAfresh) {
  SearchArgs args{.query = "q", .user_id = " alice "};
  EXPECT_FALSE(args.admitted);
  admit_identifiers(args);
  EXPECT_TRUE(args.admitted);
  EXPECT_EQ(args.user_id, "alice");

  // Moving hands the mark on together with the ids it vouches for.
  SearchArgs moved = std::move(args);
  EXPECT_TRUE(moved.admitted);
  // A copy can be changed before it is used, so it must not inherit the mark of its source.
  SearchArgs copy = moved;
  EXPECT_FALSE(copy.admitted);
  // One byte over the limit, 257 in all. The throw below proves that the ids of the copy are
  // really checked again and not skipped because the source was admitted.
  copy.user_id = std::string(MAX_IDENTIFIER_BYTES + 1, 'x');
  EXPECT_THROW(admit_identifiers(copy), MemoryInputError);
  copy = moved;  // assigned: no mark either
  EXPECT_FALSE(copy.admitted);
}

}  // namespace
}  // namespace vesk_memory::clients::identifiers_test
