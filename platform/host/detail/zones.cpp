#include "host/detail/zones.hpp"

#include <date/tz.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "host/no_destructor.hpp"
#include "host/text.hpp"

namespace host::detail {
namespace {

class ZoneTable {
 public:
  // The names come from the library's database, read once while it is certainly alive.
  ZoneTable() {
    try {
      for (const date::time_zone& zone : date::get_tzdb().zones) _names.emplace(zone.name());
    } catch (const std::exception&) {
      // No readable database: no zone is known, and local time comes from the C library.
    }
  }

  bool knows(std::string_view name) const { return _names.find(name) != _names.end(); }

  const date::time_zone* find(std::string_view name) {
    // Only names the database lists: a TZ text such as "../../etc/passwd" must not become a
    // path to read.
    if (!knows(name)) return nullptr;
    std::lock_guard lock(_mutex);
    if (auto found = _loaded.find(name); found != _loaded.end()) return found->second;
    // Deliberately never freed (see the header). The constructor only names the zone; the
    // first get_info() reads its file, done here so that later reads never touch the library.
    auto* zone = new date::time_zone(std::string(name), date::detail::undocumented{});
    try {
      zone->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
      // An unreadable file: the zone stays unusable, and is not asked for again.
      zone = nullptr;
    }
    _loaded.emplace(std::string(name), zone);
    return zone;
  }

 private:
  std::set<std::string, std::less<>> _names;  // set at construction
  std::mutex _mutex;
  std::map<std::string, const date::time_zone*, std::less<>> _loaded;  // guarded by _mutex
};

ZoneTable& table() {
  static NoDestructor<ZoneTable> instance;
  return *instance;
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) { return table().find(name); }

std::optional<std::string> system_zone_name() {
  std::error_code error;
  const std::string target = std::filesystem::canonical("/etc/localtime", error).string();
  if (!error) {
    constexpr std::string_view FOLDER = "/zoneinfo/";
    if (const auto at = target.rfind(FOLDER); at != std::string::npos) {
      const std::string name = target.substr(at + FOLDER.size());
      if (table().knows(name)) return name;
    }
  }
  // A copied /etc/localtime names nothing; Debian records the zone beside it.
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    const std::string name = py_strip(line);
    if (table().knows(name)) return name;
  }
  return std::nullopt;
}

}  // namespace host::detail
