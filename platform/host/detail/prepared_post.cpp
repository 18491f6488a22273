#include "host/detail/prepared_post.hpp"

#include <cassert>
#include <cstddef>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

namespace host::detail {

struct PreparedPostBlock {
  // Room for Asio's operation around the handler below (about 100 bytes with this Asio).
  static constexpr std::size_t ROOM = 256;
  alignas(std::max_align_t) std::byte room[ROOM];
  bool room_taken = false;
  std::function<void()> fn;
};

namespace {

// Hands out the block's room to the one operation a post allocates. Asio moves the handler
// (which keeps the block alive) out of the operation before it frees the operation, so the
// block outlives every use of its room, also when the io_context is destroyed with the post
// pending.
template <class T>
class RoomAllocator {
 public:
  using value_type = T;

  explicit RoomAllocator(PreparedPostBlock* block) noexcept : _block(block) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : _block(other.block()) {}

  T* allocate(std::size_t n) {
    const bool fits = n * sizeof(T) <= PreparedPostBlock::ROOM && alignof(T) <= alignof(std::max_align_t);
    assert(fits && !_block->room_taken && "the prepared room holds Asio's operation");
    if (fits && !_block->room_taken) {
      _block->room_taken = true;
      return reinterpret_cast<T*>(_block->room);
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* pointer, std::size_t n) noexcept {
    if (static_cast<void*>(pointer) == static_cast<void*>(_block->room)) {
      _block->room_taken = false;
      return;
    }
    std::allocator<T>().deallocate(pointer, n);
  }

  PreparedPostBlock* block() const noexcept { return _block; }

  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return _block == other.block();
  }

 private:
  PreparedPostBlock* _block;
};

struct RunBlock {
  std::shared_ptr<PreparedPostBlock> block;
  void operator()() const { block->fn(); }
};

}  // namespace

PreparedPost::PreparedPost(std::function<void()> fn) : _block(std::make_shared<PreparedPostBlock>()) {
  _block->fn = std::move(fn);
}

PreparedPost::PreparedPost(PreparedPost&&) noexcept = default;
PreparedPost& PreparedPost::operator=(PreparedPost&&) noexcept = default;
PreparedPost::~PreparedPost() = default;

void PreparedPost::post(boost::asio::io_context& context) noexcept {
  if (!_block) return;
  PreparedPostBlock* block = _block.get();
  boost::asio::post(context, boost::asio::bind_allocator(RoomAllocator<void>(block), RunBlock{std::move(_block)}));
}

}  // namespace host::detail
