// ScopedPlatformHost: aims every hosted-platform client built while it lives at another base
// URL (a PlatformServer), and puts back what was there when it goes.
//
//   test_support::PlatformServer platform;
//   test_support::ScopedPlatformHost aimed(platform.base_url());
//   vesk_memory::clients::Mem0Client client({.api_key = "platform-key"});   // talks to `platform`
//
// Header-only: include it only in test binaries that link mem0.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "mem0/memory_client.hpp"

namespace test_support {

class ScopedPlatformHost {
 public:
  explicit ScopedPlatformHost(std::string base_url)
      : _previous(mem0::set_default_api_host(std::move(base_url))) {}
  ~ScopedPlatformHost() { mem0::set_default_api_host(std::move(_previous)); }
  ScopedPlatformHost(const ScopedPlatformHost&) = delete;
  ScopedPlatformHost& operator=(const ScopedPlatformHost&) = delete;

 private:
  std::optional<std::string> _previous;
};

}  // namespace test_support
