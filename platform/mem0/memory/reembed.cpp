#include "mem0/memory/reembed.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_core/logging.hpp"

namespace mem0 {
namespace {

// Scaled to length 1, as a store keeps a row's vector (a restored row is stored as given).
std::vector<float> reembedded_unit_length(std::vector<float> vector) {
  double norm = 0;
  for (const float value : vector) norm += static_cast<double>(value) * value;
  if (norm > 0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (float& value : vector) value = static_cast<float>(value * scale);
  }
  return vector;
}

// The row's whole record in the target: new when it was not there.
bool put_reembedded_row(SupportsRowRestore& target, WholeRow row) {
  try {
    target.restore_row(row);
    return true;
  } catch (const WriteConflictError&) {
    return false;  // an earlier run's copy
  }
}

const auto& reembed_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.memory.reembed");
  return logger;
}

// Embeds `text` by the target's embedder and puts the row under `id` with `payload`: whether it
// was new in the target.
host::Task<bool> put_reembedded(std::shared_ptr<AsyncMemory> target, SupportsRowRestore* restore, std::string id,
                                std::string text, host::Json payload) {
  std::vector<float> vector = co_await embed_text(target->embedding_model(), text, "add", target->embedding_width());
  WholeRow row{.id = std::move(id), .vector = reembedded_unit_length(std::move(vector)), .payload = std::move(payload)};
  // The job holds the target store, whose restore it calls.
  co_return co_await host::to_thread([store = target->vector_store(), restore, row = std::move(row)]() mutable {
    return put_reembedded_row(*restore, std::move(row));
  });
}

}  // namespace

host::Task<ReembedReport> reembed_rows(std::shared_ptr<VectorStoreBase> source, std::shared_ptr<AsyncMemory> target,
                                       ReembedObserver observer, std::size_t batch_size) {
  auto* rows = dynamic_cast<SupportsListCursor*>(source.get());
  auto* whole_rows = dynamic_cast<SupportsRowRestore*>(source.get());
  auto* restore = dynamic_cast<SupportsRowRestore*>(target->vector_store().get());
  if (rows == nullptr || whole_rows == nullptr)
    throw host::in_own_words(host::ValueError("The source store cannot be walked row by row"));
  if (restore == nullptr)
    throw host::in_own_words(host::ValueError("The target store cannot keep a memory's id when it is written"));
  if (source == target->vector_store() ||
      (source->write_domain() == target->vector_store()->write_domain() && !source->write_domain().empty()))
    throw host::in_own_words(host::ValueError("The source and the target are one store; give the target another "
                                              "collection, index or file"));
  if (batch_size == 0) throw host::in_own_words(host::ValueError("The batch size must be at least 1"));
  // Changes the source committed but did not hand its history yet: its history, before rows move.
  co_await host::to_thread([source, target] { HistoryJournal(source, target->db()).replay(); });

  ReembedReport report;
  std::shared_ptr<ListCursor> cursor =
      co_await host::to_thread([rows] { return std::shared_ptr<ListCursor>(rows->open_list_cursor(host::Json::object())); });
  std::exception_ptr failure;
  try {
    for (;;) {
      const std::vector<OutputData> page =
          co_await host::to_thread([cursor, batch_size] { return cursor->next(static_cast<std::int64_t>(batch_size)); });
      if (page.empty()) break;
      for (const OutputData& listed : page) {
        const std::string id = listed.id;
        std::optional<VersionedWholeRow> whole =
            co_await host::to_thread([source, whole_rows, id] { return whole_rows->get_whole(id); });
        if (!whole) continue;  // deleted since it was listed
        ++report.total;
        const std::optional<std::string> text = detail::text_field(whole->row.payload, "data");
        if (!text || text->empty())
          throw host::in_own_words(host::ValueError("Memory " + id + " holds no text to embed; nothing was skipped"));
        const bool copied = co_await put_reembedded(target, restore, id, *text, std::move(whole->row.payload));
        ++(copied ? report.copied : report.already_present);
      }
      if (observer) observer(report);
    }
    // Rows the open set aside are not walked: one whose text is intact moves by that text (its
    // vector, what a move makes anew, may be what failed); the others are named.
    if (auto* embedded = dynamic_cast<MemoryVectorStore*>(source.get())) {
      for (const SetAsideRows::Row& aside : embedded->set_aside_rows()) {
        ++report.total;
        const std::optional<std::string> text =
            aside.payload != nullptr ? detail::text_field(*aside.payload, "data") : std::nullopt;
        if (!text || text->empty()) {
          report.not_moved.push_back(aside.id + ": " + aside.fault);
          reembed_logger()->warning("memory_store_reembed_row_not_moved row_id=%s fault=%s cause=the row was set aside "
                                    "at the source's open and holds no text to embed; it stays in the source",
                                    aside.id, aside.fault);
          continue;
        }
        const bool copied = co_await put_reembedded(target, restore, aside.id, *text, *aside.payload);
        ++(copied ? report.copied : report.already_present);
      }
      if (observer) observer(report);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  cursor->close();
  if (failure) std::rethrow_exception(failure);
  co_return report;
}

}  // namespace mem0
