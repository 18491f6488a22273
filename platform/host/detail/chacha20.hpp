// The ChaCha20 block function behind host::uuid4's per-thread random stream. Internal: do not
// include directly.
//
//   std::array<std::uint32_t, 16> state = {constants..., key..., counter..., nonce...};
//   std::array<unsigned char, 64> block = host::detail::chacha20_block(state);
#pragma once

#include <array>
#include <cstdint>

namespace host::detail {

// The 64 keystream bytes of one input state (four constant words, eight key words, then the
// counter and nonce words), words written little-endian.
std::array<unsigned char, 64> chacha20_block(const std::array<std::uint32_t, 16>& input) noexcept;

}  // namespace host::detail
