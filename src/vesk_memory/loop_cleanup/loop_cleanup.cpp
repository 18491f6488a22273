#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

#include <any>
#include <cassert>

#include "host/errors.hpp"

namespace vesk_memory::knowledge {

namespace {

// What one installed wrapper holds: the loop, the close it replaced and its family's values.
struct InstalledWrapper {
  host::EventLoop* loop;  // the wrapper lives in the loop's close, so the loop outlives it
  host::EventLoop::CloseFn saved_close;
  LoopCleanupOptions options;
};

// The family's list on `loop`, or null when the attribute is absent.
std::shared_ptr<CleanupCallbackList> callback_list(host::EventLoop& loop,
                                                   const std::string& callbacks_attr) {
  std::any* attribute = loop.get_attribute(callbacks_attr);
  if (attribute == nullptr) return nullptr;
  auto* list = std::any_cast<std::shared_ptr<CleanupCallbackList>>(attribute);
  return list == nullptr ? nullptr : *list;
}

bool is_patched(const host::EventLoop& loop, const std::string& patched_attr) {
  const std::any* attribute = loop.get_attribute(patched_attr);
  if (attribute == nullptr) return false;
  const bool* patched = std::any_cast<bool>(attribute);
  return patched != nullptr && *patched;
}

// The loop's close while the family is installed.
void close_with_registered_runtime_cleanup(const std::shared_ptr<const InstalledWrapper>& wrapper) {
  host::EventLoop& loop = *wrapper->loop;
  const LoopCleanupOptions& options = wrapper->options;

  // Remove the wrapper before anything else, so no path leaves it installed.
  loop.set_close(wrapper->saved_close);
  loop.set_attribute(options.patched_attr, false);

  std::shared_ptr<CleanupCallbackList> list = callback_list(loop, options.callbacks_attr);
  if (list == nullptr || list->empty()) {
    wrapper->saved_close();
    return;
  }

  // The callbacks need the loop to themselves; keep them for a later close.
  if (loop.is_running()) {
    options.logger->warning(options.skip_warning_message);
    wrapper->saved_close();
    return;
  }

  // Emptied in place: the list object on the loop keeps its identity.
  CleanupCallbackList callbacks = std::move(*list);
  list->clear();
  for (const CleanupCallback& callback : callbacks)
    options.run_cleanup_callback_on_loop(loop, callback, options.logger);

  wrapper->saved_close();
}

}  // namespace

host::Task<void> CleanupCallback::call() const {
  if (const auto* async = std::get_if<Async>(&_fn)) {
    co_await (*async)();
  } else {
    std::get<Sync>(_fn)();
  }
}

void register_loop_cleanup_callback_with_options(host::EventLoop& loop,
                                                 CleanupCallback cleanup_callback,
                                                 LoopCleanupOptions options) {
  assert(options.logger != nullptr && options.run_cleanup_callback_on_loop != nullptr);

  std::shared_ptr<CleanupCallbackList> list = callback_list(loop, options.callbacks_attr);
  if (list == nullptr) {
    list = std::make_shared<CleanupCallbackList>();
    loop.set_attribute(options.callbacks_attr, list);
  }
  // Appended before the installation check, on purpose: a failed installation below still
  // leaves the callback registered for a later one.
  list->push_back(std::move(cleanup_callback));

  if (is_patched(loop, options.patched_attr)) return;

  // The saved close may itself be another family's wrapper; that is how families layer.
  auto wrapper = std::make_shared<const InstalledWrapper>(
      InstalledWrapper{&loop, loop.get_close(), options});
  loop.set_close([wrapper] { close_with_registered_runtime_cleanup(wrapper); });
  loop.set_attribute(options.patched_attr, true);
}

void register_loop_cleanup_callback(host::EventLoop& loop, CleanupCallback cleanup_callback,
                                    std::shared_ptr<vesk_core::Logger> logger) {
  register_loop_cleanup_callback_with_options(
      loop, std::move(cleanup_callback),
      {.logger = std::move(logger),
       .callbacks_attr = std::string(detail::LOOP_CLOSE_CALLBACKS_ATTR),
       .patched_attr = std::string(detail::LOOP_CLOSE_PATCHED_ATTR),
       .skip_warning_message = std::string(detail::KNOWLEDGE_SKIP_WARNING_MESSAGE),
       .run_cleanup_callback_on_loop = _run_knowledge_cleanup_callback_on_loop});
}

void _run_knowledge_cleanup_callback_on_loop(host::EventLoop& loop,
                                             const CleanupCallback& callback,
                                             const std::shared_ptr<vesk_core::Logger>& logger) {
  loop.run_until_complete(_run_cleanup_callback(callback, logger));
}

host::Task<void> _run_cleanup_callback(CleanupCallback callback,
                                       std::shared_ptr<vesk_core::Logger> logger) {
  try {
    co_await callback.call();
  } catch (const host::Exception& error) {
    // Only the class name: a clean-up failure's text may carry resource details.
    logger->warning("knowledge_runtime_cleanup_failed action=loop_shutdown error_type=%s",
                    error.class_name());
  }
}

}  // namespace vesk_memory::knowledge
