// A store file removed, renamed away or replaced while its store has it open: the next write is
// refused naming the file and what happened, and no write is answered as stored that is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mem0/vector_stores/memory.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

namespace fs = std::filesystem;

host::Json gone_payload(const std::string& text) { return {{"data", text}, {"user_id", "u1"}}; }

TEST(MemoryStoreFileGone, TheNextWriteIsRefusedNamingTheFileAndWhatHappened) {
  struct Case {
    const char* name;
    // Done to the store's file, its folder given.
    void (*act)(const fs::path& store, const fs::path& folder);
    const char* what;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& store, const fs::path&) { fs::remove(store); }, "was removed"},
      {"renamed away", [](const fs::path& store, const fs::path& folder) { fs::rename(store, folder / "moved.db"); },
       "was renamed away (no file is at its path)"},
      {"replaced by a backup renamed over it",
       [](const fs::path& store, const fs::path& folder) {
         fs::copy_file(store, folder / "backup.db");
         fs::rename(folder / "backup.db", store);
       },
       "was replaced by another file at its path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path path = dir.path() / "vectors.db";
    MemoryVectorStore store({.embedding_model_dims = 2, .path = path.string()});
    store.insert({{1, 0}}, {gone_payload("before")}, {"before"});
    c.act(path, dir.path());
    const std::vector<std::function<void()>> writes{
        [&] { store.insert({{0, 1}}, {gone_payload("after")}, {"after"}); },
        [&] { store.update("before", std::nullopt, gone_payload("changed")); },
        [&] { store.delete_("before"); },
    };
    for (const auto& write : writes) {
      try {
        write();
        ADD_FAILURE() << "a write to a file no longer the store was answered";
      } catch (const StoreFileGoneError& error) {
        EXPECT_EQ(error.path(), fs::canonical(dir.path()).string() + "/vectors.db");
        EXPECT_NE(std::string(error.what()).find("The memory store file " + error.path() + " " + c.what), std::string::npos)
            << error.what();
      }
    }
    // Nothing answered as stored: the store holds what it held.
    EXPECT_FALSE(store.get("after"));
    EXPECT_EQ(store.get("before")->payload->at("data"), "before");
    EXPECT_EQ(store.size(), 1u);
  }
}

}  // namespace
}  // namespace mem0
