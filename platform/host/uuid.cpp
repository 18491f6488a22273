#include "host/uuid.hpp"

#include <pthread.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

#include "host/detail/chacha20.hpp"

namespace host {
namespace {

// Bumped in the child of every fork, so that parent and child never hand out the same ids
// from copies of one generator state.
std::atomic<std::uint64_t> fork_generation{0};

void register_fork_handler() {
  static const int registered = pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  (void)registered;
}

// A per-thread ChaCha20 keystream keyed once from the system's random source: ids stay as
// unpredictable as the source's without a system call per id.
class RandomStream {
 public:
  void fill(unsigned char* out, std::size_t n) {
    if (!_keyed || _generation != fork_generation.load(std::memory_order_relaxed)) rekey();
    while (n > 0) {
      if (_used == _block.size()) refill();
      const std::size_t take = std::min(n, _block.size() - _used);
      std::memcpy(out, _block.data() + _used, take);
      _used += take;
      out += take;
      n -= take;
    }
  }

 private:
  void rekey() {
    register_fork_handler();
    _generation = fork_generation.load(std::memory_order_relaxed);
    std::random_device source;
    for (std::size_t i = 0; i < 8; ++i) _key[i] = source();
    _nonce = {source(), source()};
    _counter = 0;
    _used = _block.size();
    _keyed = true;
  }

  void refill() {
    _block = detail::chacha20_block({0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
                                     _key[0], _key[1], _key[2], _key[3], _key[4], _key[5], _key[6], _key[7],
                                     static_cast<std::uint32_t>(_counter),
                                     static_cast<std::uint32_t>(_counter >> 32), _nonce[0], _nonce[1]});
    ++_counter;
    _used = 0;
  }

  bool _keyed = false;
  std::uint64_t _generation = 0;
  std::array<std::uint32_t, 8> _key{};
  std::array<std::uint32_t, 2> _nonce{};
  std::uint64_t _counter = 0;
  std::array<unsigned char, 64> _block{};
  std::size_t _used = 0;
};

}  // namespace

std::string uuid4() {
  thread_local RandomStream stream;
  uuid_t bytes;
  stream.fill(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace host
