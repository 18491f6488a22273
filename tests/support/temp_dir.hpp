// A fresh temporary directory for one test, removed with everything in it on destruction.
//
//   test_support::TempDir dir;
//   auto db = dir.path() / "history.db";
#pragma once

#include <filesystem>

namespace test_support {

class TempDir {
 public:
  // Creates a new directory under the system's temporary directory.
  // Throws std::filesystem::filesystem_error when that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace test_support
