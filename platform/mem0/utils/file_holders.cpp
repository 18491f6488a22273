/*
 * Tells who holds locks on a database file by matching file identities against the system's lock
 * table. The file and its "-shm" index are first reduced to device and inode numbers, since the
 * table shows no paths. Each line of the table is then parsed and compared with them, and a match
 * is recorded as this process or another one.
 */
#include "mem0/utils/file_holders.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mem0::detail {
namespace {

struct LockedFile {
  unsigned int major = 0;
  unsigned int minor = 0;
  std::uint64_t inode = 0;
};

std::vector<LockedFile> locked_files_of(const std::string& path) {
  std::vector<LockedFile> files;
  // The index may be absent, so a name that cannot be examined is left out and the other still
  // counts.
  for (const std::string& name : {path, path + "-shm"}) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) continue;
    files.push_back({major(status.st_dev), minor(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
  }
  return files;
}

}  // namespace

std::string FileHolders::holder() const {
  if (this_process) return "this process";
  if (other_pid < 0) return "another process";
  return "another process (pid " + std::to_string(other_pid) + ")";
}

FileHolders database_file_holders(const std::string& path) {
  FileHolders holders;
  const std::vector<LockedFile> files = locked_files_of(path);
  // Neither file exists or can be examined: the answer is "known, held by nobody", without reading
  // the table.
  if (files.empty()) return holders;
  std::ifstream table("/proc/locks");
  if (!table) {
    holders.known = false;
    return holders;
  }
  const pid_t self = ::getpid();
  // A line: "1: POSIX  ADVISORY  READ 1234 fe:00:5325941 128 128", a blocked waiter's with "->"
  // after the number; the device's numbers in hexadecimal.
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid_text, id;
    fields >> number >> kind;
    if (kind == "->") continue;  // waits for a lock, holds none
    fields >> mode >> access >> pid_text >> id;
    unsigned int major_number = 0, minor_number = 0;
    std::uint64_t inode = 0;
    // A short or differently shaped line yields fewer than three numbers and is passed over.
    if (std::sscanf(id.c_str(), "%x:%x:%" SCNu64, &major_number, &minor_number, &inode) != 3) continue;
    for (const LockedFile& file : files) {
      if (file.major != major_number || file.minor != minor_number || file.inode != inode) continue;
      // An open file description's lock shows no process (-1): it is counted as another's.
      const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
      if (pid == self) {
        holders.this_process = true;
      } else if (holders.other_pid == 0) {
        // The first foreign holder is kept; -1 still differs from 0, so held() stays true without
        // a process number.
        holders.other_pid = pid > 0 ? static_cast<pid_t>(pid) : -1;
      }
    }
  }
  return holders;
}

}  // namespace mem0::detail
