#include "vesk_core/component.hpp"

namespace vesk_core {

host::Task<host::Value> Component::run(host::Value kwargs) {
  co_return co_await _run(std::move(kwargs));
}

}  // namespace vesk_core
