// Constants shared by the memory clients: the lengths of the fixed time shapes that
// convert_to_utc_iso() recognises, and the pepper of hash_text().
//
//   if (text.size() == DATE_ONLY_LENGTH && text[4] == '-' && text[7] == '-') { ... }
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk_memory::clients {

// "YYYY-MM-DD HH:mm:ss"
inline constexpr std::size_t DATETIME_FULL_LENGTH = 19;
// "YYYY-MM-DD HH:mm"
inline constexpr std::size_t DATETIME_NO_SEC_LENGTH = 16;
// "YYYY-MM-DD"
inline constexpr std::size_t DATE_ONLY_LENGTH = 10;
// "HH:mm:ss"
inline constexpr std::size_t TIME_ONLY_LENGTH = 8;

// Application-wide pepper of the keyed text hash; changing it changes every digest.
inline constexpr std::string_view PEPPER = "vesk_recall_spicer_TONDA_1987";

}  // namespace vesk_memory::clients
