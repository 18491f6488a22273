// The language-model provisioner: where guardrail engines load their model from, and how a
// missing model is installed. One process-wide slot holds the provisioner in force.
//
//   std::shared_ptr<ModelProvisioner> models = vesk_guardrail::import_model_provisioner();
//   models->load("en_core_web_sm");                       // raises when it cannot be loaded
//   vesk_guardrail::import_model_downloader(*models).download("en_core_web_sm");
//
//   // In a test: another provisioner for this scope, the previous one back afterwards.
//   vesk_guardrail::ScopedModelProvisioner fake(std::make_shared<FakeProvisioner>());
//
// The slot starts out holding the built-in provisioner (see builtin_model_provisioner()).
// An empty slot stands for "no language-model runtime installed"; a provisioner without the
// download capability for a runtime without its command-line downloader.
// NOTE: every function here may be called from any thread; provisioners must allow that too.
#pragma once

#include <memory>
#include <string>

namespace vesk_guardrail {

// The optional download capability of a provisioner.
class ModelDownloader {
 public:
  virtual ~ModelDownloader() = default;

  // Installs the named model so that a following load() succeeds; raises an error of the
  // ordinary family (host::Exception) when it cannot.
  virtual void download(const std::string& model_name) = 0;
};

class ModelProvisioner {
 public:
  virtual ~ModelProvisioner() = default;

  // Returns when the named model can be loaded; raises an error of the ordinary family
  // (host::Exception) when it cannot. What was loaded is not kept.
  virtual void load(const std::string& model_name) = 0;

  // The download capability, or null when this provisioner has none. The capability lives as
  // long as the provisioner.
  virtual ModelDownloader* downloader() noexcept { return nullptr; }
};

// The model every build carries: "en_core_web_sm".
inline constexpr const char* BUILTIN_MODEL_NAME = "en_core_web_sm";

// The provisioner the slot starts with. load() accepts BUILTIN_MODEL_NAME and raises
// host::OSError "model '<name>' is not installed; this build carries only 'en_core_web_sm'"
// for any other name. Its download() always raises host::OSError
// "cannot download model '<name>': this build has no network access to model downloads".
std::shared_ptr<ModelProvisioner> builtin_model_provisioner();

// The provisioner in the slot (null when the slot is empty).
std::shared_ptr<ModelProvisioner> model_provisioner();

// The provisioner in the slot. Raises host::ImportError "No module named 'spacy'" when the
// slot is empty.
std::shared_ptr<ModelProvisioner> import_model_provisioner();

// The download capability of `provisioner`. Raises host::ImportError
// "No module named 'spacy.cli'" when it has none.
ModelDownloader& import_model_downloader(ModelProvisioner& provisioner);

// Puts `provisioner` (null empties the slot) in the slot for this object's lifetime and puts
// the previous one back on destruction. Overrides nest; end them in reverse order.
class ScopedModelProvisioner {
 public:
  explicit ScopedModelProvisioner(std::shared_ptr<ModelProvisioner> provisioner);
  ~ScopedModelProvisioner();
  ScopedModelProvisioner(const ScopedModelProvisioner&) = delete;
  ScopedModelProvisioner& operator=(const ScopedModelProvisioner&) = delete;

 private:
  std::shared_ptr<ModelProvisioner> _previous;
};

}  // namespace vesk_guardrail
