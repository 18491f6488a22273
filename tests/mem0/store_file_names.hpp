// The other names one store file can be reached by, for the tests that open a file under one name
// and then under another: each made beside the file for a test and taken away after it.
//
//   for (const StoreFileNameKind& kind : store_file_name_kinds()) {
//     std::string skipped;
//     const std::optional<StoreFileName> name = kind.make(file, skipped);
//     if (!name) continue;  // `skipped` says why (a bind mount the system refused)
//     open(name->path());   // served as `file` itself, or refused when !kind.served
//   }
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store_file_names {

// One other name of a file, taken away when it goes.
class StoreFileName {
 public:
  StoreFileName(std::string path, std::function<void()> undo) : _path(std::move(path)), _undo(std::move(undo)) {}
  ~StoreFileName() {
    if (_undo) _undo();
  }
  StoreFileName(StoreFileName&& other) noexcept : _path(std::move(other._path)), _undo(std::exchange(other._undo, {})) {}
  StoreFileName& operator=(StoreFileName&&) = delete;

  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
  std::function<void()> _undo;
};

struct StoreFileNameKind {
  const char* label;
  // Whether a store serves the file under this name (false: refused, naming why).
  bool served;
  // Makes the name of `file` (an existing file); nothing, with the reason in `skipped`, when the
  // system will not make it here.
  std::function<std::optional<StoreFileName>(const std::filesystem::path& file, std::string& skipped)> make;
};

inline std::optional<StoreFileName> removed_after(const std::filesystem::path& made, std::string path) {
  return StoreFileName(std::move(path), [made] {
    std::error_code ignored;
    std::filesystem::remove(made, ignored);
  });
}

inline const std::vector<StoreFileNameKind>& store_file_name_kinds() {
  namespace fs = std::filesystem;
  static const std::vector<StoreFileNameKind> kinds = {
      {"a symbolic link to the file", true,
       [](const fs::path& file, std::string&) {
         const fs::path link = file.parent_path() / "link-to-file.db";
         fs::create_symlink(file, link);
         return removed_after(link, link.string());
       }},
      {"a path through a symbolic link to its folder", true,
       [](const fs::path& file, std::string&) {
         const fs::path link = file.parent_path() / "link-to-folder";
         fs::create_directory_symlink(file.parent_path(), link);
         return removed_after(link, (link / file.filename()).string());
       }},
      {"a hard link", false,
       [](const fs::path& file, std::string&) {
         const fs::path link = file.parent_path() / "hard-link.db";
         fs::create_hard_link(file, link);
         return removed_after(link, link.string());
       }},
      {"a bind mount of its folder", true,
       [](const fs::path& file, std::string& skipped) -> std::optional<StoreFileName> {
         const fs::path mounted = file.parent_path() / "mounted";
         fs::create_directory(mounted);
         if (::mount(file.parent_path().c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
           skipped = std::string("the system refused a bind mount: ") + std::strerror(errno);
           fs::remove(mounted);
           return std::nullopt;
         }
         return StoreFileName((mounted / file.filename()).string(), [mounted] {
           ::umount2(mounted.c_str(), MNT_DETACH);
           std::error_code ignored;
           fs::remove(mounted, ignored);
         });
       }},
      {"a relative path", true,
       [](const fs::path& file, std::string&) {
         return std::optional<StoreFileName>(StoreFileName(fs::relative(file, fs::current_path()).string(), {}));
       }},
      {"a path through a folder and \"..\"", true,
       [](const fs::path& file, std::string&) {
         const fs::path sub = file.parent_path() / "sub";
         fs::create_directory(sub);
         return removed_after(sub, sub.string() + "/../" + file.filename().string());
       }},
      {"a path with \"//\"", true,
       [](const fs::path& file, std::string&) {
         return std::optional<StoreFileName>(
             StoreFileName(file.parent_path().string() + "//" + file.filename().string(), {}));
       }},
      {"a path with \"/./\"", true,
       [](const fs::path& file, std::string&) {
         return std::optional<StoreFileName>(
             StoreFileName(file.parent_path().string() + "/./" + file.filename().string(), {}));
       }},
  };
  return kinds;
}

}  // namespace store_file_names
