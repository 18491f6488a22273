// Random identifiers.
//
//   std::string id = host::uuid4();   // "3f2b8c1e-9a4d-4f6e-8b21-7c5d0e9f1a23"
#pragma once

#include <string>

namespace host {

// A random (version 4, RFC 4122 variant) UUID as 36 lower-case characters, as Python's
// str(uuid.uuid4()) writes it.
std::string uuid4();

}  // namespace host
