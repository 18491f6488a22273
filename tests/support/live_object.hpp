// LiveObject: a live object with nothing to it, for payloads that must carry one (an invoker or
// a component stand-in) and tests that check it is shared, not copied.
//
//   auto invoker = std::make_shared<test_support::LiveObject>();
//   host::Value payload = host::Value::map({{"lm_invoker", invoker}});
#pragma once

#include <string>

#include "host/value.hpp"

namespace test_support {

struct LiveObject : host::Object {
  std::string type_name() const override { return "Live"; }
};

}  // namespace test_support
