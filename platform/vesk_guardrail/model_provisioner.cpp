/*
 * Keeps one process-wide provisioner behind a mutex and gives callers shared ownership of it. The
 * slot is created on first use holding the built-in provisioner, which accepts a single model name
 * and refuses downloads. Scoped overrides swap a replacement in and later swap the earlier one
 * back, while the import functions turn an empty slot or an absent downloader into an ImportError.
 */
#include "vesk_guardrail/model_provisioner.hpp"

#include <mutex>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace vesk_guardrail {

namespace {

// Models ship inside the build; nothing is fetched at run time.
class BuiltinModelProvisioner final : public ModelProvisioner, private ModelDownloader {
 public:
  void load(const std::string& model_name) override {
    if (model_name == BUILTIN_MODEL_NAME) return;
    throw host::in_own_words(host::OSError("model '" + model_name + "' is not installed; this build carries only '" +
                        BUILTIN_MODEL_NAME + "'"));
  }

  ModelDownloader* downloader() noexcept override { return this; }

 private:
  void download(const std::string& model_name) override {
    throw host::in_own_words(host::OSError("cannot download model '" + model_name +
                        "': this build has no network access to model downloads"));
  }
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<ModelProvisioner> provisioner = builtin_model_provisioner();
};

Slot& slot() {
  // Never destroyed: provisioners may still be asked for while the process exits.
  static Slot* const instance = new Slot();
  return *instance;
}

std::shared_ptr<ModelProvisioner> exchange(std::shared_ptr<ModelProvisioner> provisioner) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The displaced provisioner leaves through the return value, so dropping its last reference
  // never runs its destructor while the slot's mutex is held.
  std::swap(s.provisioner, provisioner);
  return provisioner;
}

}  // namespace

std::shared_ptr<ModelProvisioner> builtin_model_provisioner() {
  static const std::shared_ptr<ModelProvisioner> instance = std::make_shared<BuiltinModelProvisioner>();
  return instance;
}

std::shared_ptr<ModelProvisioner> model_provisioner() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The copy is made under the lock, so a caller's provisioner stays alive even if an override
  // replaces it a moment later.
  return s.provisioner;
}

std::shared_ptr<ModelProvisioner> import_model_provisioner() {
  std::shared_ptr<ModelProvisioner> provisioner = model_provisioner();
  if (!provisioner) throw host::in_own_words(host::ImportError("No module named 'spacy'"));
  return provisioner;
}

ModelDownloader& import_model_downloader(ModelProvisioner& provisioner) {
  ModelDownloader* downloader = provisioner.downloader();
  if (downloader == nullptr) throw host::in_own_words(host::ImportError("No module named 'spacy.cli'"));
  return *downloader;
}

ScopedModelProvisioner::ScopedModelProvisioner(std::shared_ptr<ModelProvisioner> provisioner)
    : _previous(exchange(std::move(provisioner))) {}

// With overrides A then B, ending A first would restore the original, and ending B would then put
// A's provisioner back.
ScopedModelProvisioner::~ScopedModelProvisioner() { exchange(std::move(_previous)); }

}  // namespace vesk_guardrail
