#include "vesk_memory/builder/memory_manager/shared.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vesk_memory::builder {
namespace {

namespace fs = std::filesystem;
using host::Value;

constexpr const char* NON_EMPTY = "conversation_store_path must be a non-empty string";
constexpr const char* TRAVERSAL = "conversation_store_path must not contain path traversal segments";
constexpr const char* NOT_DIRECTORY = "conversation_store_path parent must be a directory";
constexpr const char* NOT_WRITABLE = "conversation_store_path parent directory is not writable";
constexpr const char* NOT_CREATABLE = "conversation_store_path parent directory is not creatable";

// Runs each test inside a fresh temporary directory holding "file.txt", "data/" and "my dir/".
class ConversationStorePath : public testing::Test {
 protected:
  void SetUp() override {
    _previous = fs::current_path();
    fs::create_directory(dir.path() / "data");
    fs::create_directory(dir.path() / "my dir");
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::current_path(dir.path());
  }

  void TearDown() override {
    fs::current_path(_previous);
    // Give write access back so the temporary directory can be removed.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all);
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
  }

  // Makes `path` read-only; false when the process may still write into it (root, or a
  // capability that overrides permissions), in which case write checks cannot fail here.
  static bool make_read_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
    return ::access(path.c_str(), W_OK) != 0;
  }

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
  fs::path _previous;
};

struct Case {
  Value input;
  std::optional<std::string> result;  // nothing: `error` is expected
  std::string error;
};

TEST_F(ConversationStorePath, AcceptsAndRefusesAsTheTableSays) {
  const std::string absolute = (dir.path() / "data" / "history.db").string();
  const Case cases[] = {
      {"  :memory:  ", ":memory:", {}},
      {":MEMORY:", ":MEMORY:", {}},  // only the exact marker is in-memory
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Value(c.input).is_string() ? c.input.as_string() : c.input.type_name());
    if (c.result) {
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
  EXPECT_EQ(validate_conversation_store_path(" ~/memories/history.db "),
            (dir.path() / "data" / "memories" / "history.db").string());
  env.set("HOME", dir.path().string() + "/");
  EXPECT_EQ(validate_conversation_store_path("~/history.db"), (dir.path() / "history.db").string());
  env.set("HOME", (dir.path() / "file.txt").string());
  EXPECT_EQ(error_of("~/history.db"), NOT_DIRECTORY);
  // A "~" inside a path is an ordinary name.
  EXPECT_EQ(validate_conversation_store_path("data/~/history.db"), "data/~/history.db");
}

TEST_F(ConversationStorePath, ReadOnlyExistingParentIsNotWritable) {
  fs::create_directory(dir.path() / "ro");
  if (!make_read_only(dir.path() / "ro")) {
    GTEST_SKIP() << "this process may write into read-only directories (root?)";
  }
  EXPECT_EQ(error_of("ro/history.db"), NOT_WRITABLE);
}

TEST_F(ConversationStorePath, MissingParentUnderReadOnlyAncestorIsNotCreatable) {
  fs::create_directory(dir.path() / "ro");
  if (!make_read_only(dir.path() / "ro")) {
    GTEST_SKIP() << "this process may write into read-only directories (root?)";
  }
  EXPECT_EQ(error_of("ro/new/sub/history.db"), NOT_CREATABLE);
  fs::current_path(dir.path() / "ro");
  EXPECT_EQ(error_of("new/sub/history.db"), NOT_CREATABLE);
  EXPECT_EQ(error_of(":memory:"), "no error");
}

TEST_F(ConversationStorePath, FindExistingParentDirectoryWalksUp) {
  EXPECT_EQ(find_existing_parent_directory("new/sub"), fs::path("."));
  EXPECT_EQ(find_existing_parent_directory(dir.path() / "new" / "sub"), dir.path());
  EXPECT_EQ(find_existing_parent_directory(dir.path() / "data"), dir.path() / "data");
  EXPECT_EQ(find_existing_parent_directory("/"), fs::path("/"));
  try {
    find_existing_parent_directory("file.txt/sub");
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), NOT_DIRECTORY);
  }
}

}  // namespace
}  // namespace vesk_memory::builder
