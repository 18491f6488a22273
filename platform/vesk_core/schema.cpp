/*
 * Holds Chunk's defaulted equality, which takes in newly added fields unedited.
 */
#include "vesk_core/schema.hpp"

namespace vesk_core {

bool Chunk::operator==(const Chunk&) const = default;

}  // namespace vesk_core
