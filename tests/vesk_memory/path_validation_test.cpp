/*
 * Checks which conversation store paths are accepted, what text comes back for them, and which
 * message a refusal carries. The fixture moves the process into a temporary directory, so the
 * relative paths in the tests resolve against its known entries. Refusals that depend on
 * permission bits run through as_unprivileged_user, since root may write into read-only
 * directories. The current directory and HOME belong to the whole process, so these tests can't
 * share it with threads that rely on either.
 */
#include "vesk_memory/configuration/shared.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vesk_memory::builder {
namespace {

namespace fs = std::filesystem;
using host::Value;

// Tests compare these messages in full, so a change to the validator's wording has to be made here
// too.
constexpr const char* NON_EMPTY = "conversation_store_path must be a non-empty string";
constexpr const char* NUL_BYTE = "conversation_store_path must not contain null bytes";
constexpr const char* TRAVERSAL = "conversation_store_path must not contain path traversal segments";
constexpr const char* NOT_DIRECTORY = "conversation_store_path parent must be a directory";
constexpr const char* NOT_WRITABLE = "conversation_store_path parent directory is not writable";
constexpr const char* NOT_CREATABLE = "conversation_store_path parent directory is not creatable";

// Runs each test inside a fresh temporary directory holding "file.txt", "data/" and "my dir/".
class ConversationStorePath : public ::testing::Test {
 protected:
  void SetUp() override {
    _previous = fs::current_path();
    fs::create_directory(dir.path() / "data");
    fs::create_directory(dir.path() / "my dir");
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::current_path(dir.path());
  }

  void TearDown() override {
    // The process leaves the temporary directory first, because the directory is removed when
    // `dir` is destroyed, after TearDown.
    fs::current_path(_previous);
    // Give write access back so the temporary directory can be removed.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // The iterator opens a subdirectory when it advances, so the rights are back before its
      // entries are read.
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all);
    }
    // The iterator doesn't yield its own starting directory, so that one is restored separately.
    fs::permissions(dir.path(), fs::perms::owner_all);
  }

  // What `check` returns when run by an unprivileged user for whom `read_only` is a read-only
  // directory; root hands that user the test directory first, so it can reach every entry.
  // Nothing when no such user can be had here (or it may write into read-only directories all
  // the same): the caller skips.
  std::optional<std::string> as_unprivileged_user(const fs::path& read_only,
                                                  const std::function<std::string()>& check) {
    using fs::perms;
    // Mode 0555 still lets everyone list the directory and pass through it; what it takes away is
    // writing.
    fs::permissions(read_only, perms::owner_read | perms::owner_exec | perms::group_read |
                                   perms::group_exec | perms::others_read | perms::others_exec);
    // Giving files to another user needs root. Any other user already owns the directory it made
    // and keeps it.
    if (::geteuid() == 0) give_directory_to(test_support::unprivileged_ids());
    constexpr const char* WRITABLE_ANYWAY = "read-only directories are writable for this user";
    std::optional<std::string> outcome = test_support::run_unprivileged([&]() -> std::string {
      // The probe has to run as the unprivileged user, since root would get a different answer. It
      // reports through a fixed text because the callback returns a string.
      if (::access(read_only.c_str(), W_OK) == 0) return WRITABLE_ANYWAY;
      return check();
    });
    // An empty optional compares unequal to the text, so having no such user falls through and is
    // returned as nothing too.
    if (outcome == WRITABLE_ANYWAY) return std::nullopt;
    return outcome;
  }

  // Turns the outcome into text, so a path accepted by mistake shows up as "no error" in the
  // comparison. Exceptions other than ValueError pass through and fail the test.
  static std::string error_of(const Value& path) {
    try {
      validate_conversation_store_path(path);
    } catch (const host::ValueError& e) {
      return e.message();
    }
    return "no error";
  }

  test_support::TempDir dir;

 private:
  // Kept apart from its caller because ASSERT_EQ returns without a value and so needs a void
  // function.
  void give_directory_to(std::pair<uid_t, gid_t> ids) {
    const auto [uid, gid] = ids;
    ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
  }

  fs::path _previous;
};

// `before`, a NUL byte, then `after`.
std::string with_nul(const std::string& before, const std::string& after) {
  // The NUL is added as a char; the literal "\0" would be read as an empty C string and add
  // nothing.
  return before + '\0' + after;
}

struct Case {
  Value input;
  std::optional<std::string> result;  // nothing: `error` is expected
  std::string error;
};

TEST_F(ConversationStorePath, AcceptsAndRefusesAsTheTableSays) {
  const std::string absolute = (dir.path() / "data" / "history.db").string();
  const Case cases[] = {
      {"  :memory:  ", ":memory:", {}},
      // Only the exact marker is in memory; in capitals SQLite would make a file of it.
      {":MEMORY:", std::nullopt,
       "conversation_store_path ':MEMORY:' is not SQLite's in-memory name, which is ':memory:' in lower case; write it "
       "so to keep the history in memory, or give a file path"},
      {" :Memory: ", std::nullopt,
       "conversation_store_path ':Memory:' is not SQLite's in-memory name, which is ':memory:' in lower case; write it "
       "so to keep the history in memory, or give a file path"},
      {"", std::nullopt, NON_EMPTY},
      {" \t ", std::nullopt, NON_EMPTY},
      {Value(), std::nullopt, NON_EMPTY},
      {Value(5), std::nullopt, NON_EMPTY},
      {"../history.db", std::nullopt, TRAVERSAL},
      {"data/../history.db", std::nullopt, TRAVERSAL},
      {"~/..", std::nullopt, TRAVERSAL},
      // The traversal check comes before any look at the disk, which would refuse the file.
      {"file.txt/../history.db", std::nullopt, TRAVERSAL},
      {"data/..history.db", "data/..history.db", {}},
      {"data/.../history.db", "data/.../history.db", {}},
      {"history.db", "history.db", {}},
      {"  my dir/history.db  ", "my dir/history.db", {}},
      {"data//./history.db", "data//./history.db", {}},
      {absolute, absolute, {}},
      {"new/sub/history.db", "new/sub/history.db", {}},
      {"file.txt/history.db", std::nullopt, NOT_DIRECTORY},
      {"file.txt/sub/history.db", std::nullopt, NOT_DIRECTORY},
      // The system calls would see only the text before a NUL, a path that passes, while the
      // whole text would be stored.
      {with_nul("data/history.db", ".txt"), std::nullopt, NUL_BYTE},
      {with_nul("data", "/history.db"), std::nullopt, NUL_BYTE},
      {with_nul("~", "/history.db"), std::nullopt, NUL_BYTE},
      {with_nul("data/..", "/history.db"), std::nullopt, NUL_BYTE},
  };
  for (const Case& c : cases) {
    // Null and 5 hold no string, so the trace names their type instead.
    SCOPED_TRACE(c.input.is_string() ? host::py_repr_text(c.input.as_string()) : c.input.type_name());
    if (c.result) {
      // Outer whitespace is dropped and the rest is kept as written: "  my dir/history.db  " loses
      // its outer spaces, while "data//./history.db" keeps its double slash and its dot.
      EXPECT_EQ(validate_conversation_store_path(c.input), *c.result);
    } else {
      EXPECT_EQ(error_of(c.input), c.error);
    }
  }
  // Checking creates nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "history.db"));
}

TEST_F(ConversationStorePath, LeadingTildeIsCheckedAndStoredExpanded) {
  test_support::ScopedEnv env{{"HOME", (dir.path() / "data").string()}};
  // The surrounding spaces go before the tilde is looked for. "memories" doesn't exist yet, but
  // "data" above it does, so the path passes.
  EXPECT_EQ(validate_conversation_store_path(" ~/memories/history.db "),
            (dir.path() / "data" / "memories" / "history.db").string());
  // A HOME that ends in a slash must not leave a double slash in the stored path.
  env.set("HOME", dir.path().string() + "/");
  EXPECT_EQ(validate_conversation_store_path("~/history.db"), (dir.path() / "history.db").string());
  env.set("HOME", (dir.path() / "file.txt").string());
  // The disk check works on the expanded path, whose parent is a file here.
  EXPECT_EQ(error_of("~/history.db"), NOT_DIRECTORY);
  // A "~" inside a path is an ordinary name.
  EXPECT_EQ(validate_conversation_store_path("data/~/history.db"), "data/~/history.db");
}

TEST_F(ConversationStorePath, ReadOnlyExistingParentIsNotWritable) {
  fs::create_directory(dir.path() / "ro");
  // "ro" exists and is itself the parent, which selects the not-writable message; a parent still
  // to be created gives the not-creatable one.
  const auto outcome = as_unprivileged_user(dir.path() / "ro", [] { return error_of("ro/history.db"); });
  if (!outcome) GTEST_SKIP() << "no user here for whom a read-only directory is read-only";
  EXPECT_EQ(*outcome, NOT_WRITABLE);
}

TEST_F(ConversationStorePath, MissingParentUnderReadOnlyAncestorIsNotCreatable) {
  fs::create_directory(dir.path() / "ro");
  const auto outcome = as_unprivileged_user(dir.path() / "ro", [&] {
    std::string seen = error_of("ro/new/sub/history.db");
    // From inside "ro" no segment of "new/sub" exists, so the check falls back on the current
    // directory, and the refusal must be the same as for the longer path.
    fs::current_path(dir.path() / "ro");
    seen += " | " + error_of("new/sub/history.db");
    // The in-memory name needs no file, so a read-only current directory doesn't matter.
    seen += " | " + error_of(":memory:");
    return seen;
  });
  if (!outcome) GTEST_SKIP() << "no user here for whom a read-only directory is read-only";
  EXPECT_EQ(*outcome, std::string(NOT_CREATABLE) + " | " + NOT_CREATABLE + " | no error");
}

TEST_F(ConversationStorePath, FindExistingParentDirectoryWalksUp) {
  // A relative path with no existing segment ends at ".", not at an empty path.
  EXPECT_EQ(find_existing_parent_directory("new/sub"), fs::path("."));
  EXPECT_EQ(find_existing_parent_directory(dir.path() / "new" / "sub"), dir.path());
  EXPECT_EQ(find_existing_parent_directory(dir.path() / "data"), dir.path() / "data");
  EXPECT_EQ(find_existing_parent_directory("/"), fs::path("/"));
  const std::pair<fs::path, const char*> refusals[] = {
      {"file.txt/sub", NOT_DIRECTORY},
      {with_nul("data", "/sub"), NUL_BYTE},
  };
  for (const auto& [path, message] : refusals) {
    try {
      find_existing_parent_directory(path);
      ADD_FAILURE() << "expected ValueError for " << path;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace
}  // namespace vesk_memory::builder
