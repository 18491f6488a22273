#include "support/unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

namespace test_support {
namespace {

// The child's exit code when it could not become the unprivileged user.
constexpr int CANNOT_DROP = 3;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string run_guarded(const std::function<std::string()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  } catch (...) {
    return "exception: unknown";
  }
}

// In the child: become the unprivileged user for good (real, effective and saved ids, no
// supplementary groups), run `body`, send its text and leave without running any exit hook of
// the parent's state.
[[noreturn]] void child(int out, uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
      ::geteuid() == 0) {
    ::_exit(CANNOT_DROP);
  }
  write_all(out, run_guarded(body));
  ::close(out);
  ::_exit(0);
}

}  // namespace

std::pair<uid_t, gid_t> unprivileged_ids() {
  if (const passwd* nobody = ::getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid};
  return {65534, 65534};
}

std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return run_guarded(body);

  // Looked up before the fork: the child should do no more than the check itself.
  const auto [uid, gid] = unprivileged_ids();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], uid, gid, body);
  }
  ::close(fds[1]);

  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP) return std::nullopt;
  // A child that died some other way is a failure of the check, never a reason to skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed with wait status " + std::to_string(status);
  return text;
}

}  // namespace test_support
