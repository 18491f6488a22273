// run_unprivileged: runs a check as an ordinary user, so permission checks mean something
// even when the tests run as root (as they do in CI, where root may write anywhere).
//
//   std::optional<std::string> outcome = test_support::run_unprivileged([&] {
//     return ::access("ro", W_OK) == 0 ? "writable" : "read-only";
//   });
//   if (!outcome) GTEST_SKIP() << "no unprivileged user to run as";
//   EXPECT_EQ(*outcome, "read-only");
//
// As root, `body` runs in a forked child that has dropped to the user "nobody" (uid and gid
// 65534 where the user database does not know it); its text comes back through a pipe. Any
// other user runs `body` in place. An exception escaping `body` is returned as its text,
// prefixed "exception: ".
// NOTE: in the child only the calling thread exists: `body` must not wait on other threads or
// on an event loop. Files the child should reach must be reachable by that user
// (see unprivileged_ids()).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// The user and group ids `run_unprivileged` switches to.
std::pair<uid_t, gid_t> unprivileged_ids();

// The text `body` returned, run as an unprivileged user; nothing when this process is root
// and could not drop its privileges (the caller then skips).
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

}  // namespace test_support
