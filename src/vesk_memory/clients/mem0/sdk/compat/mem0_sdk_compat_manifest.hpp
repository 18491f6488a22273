// The patch manifest: one fixed record per engine patch the compatibility layer can install,
// in install order, for operators and reviewers auditing which engine internals are patched.
// Documentation only: nothing decides anything from it.
//
//   for (const Mem0SDKPatchDocumentation& patch : get_mem0_sdk_patch_manifest()) print(patch.patch_id);
#pragma once

#include <string>
#include <vector>

namespace vesk_memory::clients {

struct Mem0SDKPatchDocumentation {
  std::string patch_id;
  std::string purpose;
  std::string patched_surface;
  std::string install_condition;
  std::string compatibility;
  std::string upstream_path;

  bool operator==(const Mem0SDKPatchDocumentation&) const = default;
};

// The same six records at every call (built once; read-only).
const std::vector<Mem0SDKPatchDocumentation>& get_mem0_sdk_patch_manifest();

// "Supported for mem0ai <range>; validated with <version>. <requirement>"
std::string _compatibility_note(const std::string& requirement);

}  // namespace vesk_memory::clients
