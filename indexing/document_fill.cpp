#include "indexing/document_fill.h"

#include <malloc.h>

#include <mutex>
#include <set>
#include <tuple>

#include "store/file_changes.h"

namespace corvina {
namespace {

// Pending documents asked for at once; the list is read in write batches.
constexpr std::int64_t kPendingPage = 64;

using Attempt = std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>;

}  // namespace

Result<DocumentFillSummary> fill_document_texts(
    AppState& state, DocumentReader& reader, const std::vector<std::string>& skipped_roots,
    const std::function<bool()>& should_stop,
    const std::function<void(const DocumentFillSummary&)>& after_batch) {
  // Texts of megabytes come and go here one after another. glibc raises its threshold for
  // mapping a block of its own to the largest block freed, so after the first such text the
  // next ones would be carved from the heap and stay resident once freed (the process grew by
  // about 17 MB more over four texts of 6 to 10 MiB). A fixed threshold gives each back.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
  DocumentFillSummary summary;
  // A file that changes while it is read is not written, and stays waiting: it is tried once
  // a pass, never again and again within one.
  std::set<Attempt> attempted;
  while (true) {
    std::vector<PendingDocument> pending;
    {
      auto guard = state.lock();
      if (!guard) return fail(guard.error());
      auto page = load_pending_documents(guard->db(), kPendingPage + static_cast<std::int64_t>(attempted.size()), skipped_roots);
      if (!page) return fail("Could not list the documents to read: " + page.error());
      for (PendingDocument& document : *page) {
        if (!attempted.contains({document.file_id, document.size_bytes, document.modified_at})) {
          pending.push_back(std::move(document));
        }
      }
    }
    if (pending.empty()) return summary;
    std::size_t next = 0;
    while (next < pending.size()) {
      if (should_stop && should_stop()) return summary;
      // A batch ends at its number of files or, sooner, at its bytes of text: the texts wait
      // in memory until they are written, so a few large documents are written one by one.
      const std::size_t start = next;
      std::vector<DocumentReadOutcome> outcomes;
      std::vector<PreparedDocumentText> prepared;
      std::size_t text_bytes = 0;
      bool stopped = false;
      while (next < pending.size() && outcomes.size() < kDocumentWriteBatch &&
             text_bytes < kDocumentWriteBatchBytes) {
        const PendingDocument& document = pending[next];
        attempted.insert({document.file_id, document.size_bytes, document.modified_at});
        auto outcome = reader.read(document.path);
        if (!outcome && outcome.error().reader_missing) {
          summary.reader_missing = outcome.error().reason;
          return summary;
        }
        if (!outcome) {
          DocumentReadOutcome failed;
          failed.reason = outcome.error().reason;
          outcomes.push_back(std::move(failed));
        } else {
          outcomes.push_back(std::move(*outcome));
        }
        // Compressed here, on this thread and with no lock held: the write stays short.
        auto made = prepare_document_text(outcomes.back());
        if (!made) {
          outcomes.back() = DocumentReadOutcome{};
          outcomes.back().reason = made.error();
        }
        prepared.push_back(made ? std::move(*made) : PreparedDocumentText{});
        text_bytes += outcomes.back().text.size() + prepared.back().body.size();
        ++next;
        if (should_stop && should_stop()) {
          stopped = true;
          break;
        }
      }
      auto guard = state.lock();
      if (!guard) return fail(guard.error());
      Status written = with_transaction(guard->db(), [&]() -> Status {
        for (std::size_t k = 0; k < outcomes.size(); ++k) {
          auto saved = save_document_text(guard->db(), pending[start + k], outcomes[k], prepared[k]);
          if (!saved) return fail(saved.error());
          // Written: its text is given back now, not when the whole batch is.
          std::string().swap(outcomes[k].text);
          std::string().swap(prepared[k].body);
          if (!*saved) continue;
          if (outcomes[k].read) ++summary.read;
          else ++summary.unreadable;
        }
        return {};
      });
      if (!written) return fail("Could not save the text of documents: " + written.error());
      if (after_batch) after_batch(summary);
      if (stopped) return summary;
    }
  }
}

DocumentFiller::DocumentFiller(AppState& state, DocumentFillerOptions options)
    : state_(state), options_(std::move(options)) {}

DocumentFiller::~DocumentFiller() { stop(); }

void DocumentFiller::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  stop_requested_ = false;
  thread_ = std::thread([this] { loop(); });
}

void DocumentFiller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_ = true;
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DocumentFiller::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    idle_ = false;
  }
  changed_.notify_all();
}

DocumentFillStatus DocumentFiller::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool DocumentFiller::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return idle_; });
}

void DocumentFiller::refresh_counts(const std::vector<std::string>& skipped, bool enabled) {
  DocumentTextCounts counts;
  {
    auto guard = state_.lock();
    if (!guard) return;
    auto counted = count_document_texts(guard->db(), skipped);
    if (!counted) return;
    counts = *counted;
  }
  std::lock_guard lock(mutex_);
  status_.enabled = enabled;
  status_.read = counts.read;
  status_.unreadable = counts.unreadable;
  status_.waiting = enabled ? counts.waiting : 0;
}

void DocumentFiller::loop() {
  DocumentReader reader(options_.reader);
  std::int64_t seen_change = -1;
  bool reader_missing = false;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      woken_ = false;
    }
    const auto choice = options_.choice ? options_.choice() : std::optional<std::vector<std::string>>(std::vector<std::string>{});
    const bool may_run = !options_.may_run || options_.may_run();
    std::int64_t latest = seen_change;
    if (auto guard = state_.lock()) {
      if (auto change = latest_file_change(guard->db())) latest = *change;
    }
    // A pass when the index changed since the last (or on a wake), once names are written.
    if (may_run && latest != seen_change) {
      const std::vector<std::string> skipped = choice.value_or(std::vector<std::string>{});
      refresh_counts(skipped, choice.has_value() && !reader_missing);
      if (choice && !reader_missing) {
        {
          std::lock_guard lock(mutex_);
          status_.reading = status_.waiting > 0;
          idle_ = false;
        }
        DocumentFillSummary counted_before;
        auto filled = fill_document_texts(
            state_, reader, skipped, [this] { return stop_requested_.load(); },
            [&](const DocumentFillSummary& done) {
              std::lock_guard lock(mutex_);
              const std::int64_t read = done.read - counted_before.read;
              const std::int64_t unreadable = done.unreadable - counted_before.unreadable;
              status_.read += read;
              status_.unreadable += unreadable;
              status_.waiting = std::max<std::int64_t>(0, status_.waiting - read - unreadable);
              counted_before = done;
            });
        // Without a reader that can run nothing will be read in this process: the documents
        // are not shown as waiting for it.
        if (filled && filled->reader_missing) reader_missing = true;
        {
          std::lock_guard lock(mutex_);
          status_.reading = false;
        }
        if (stop_requested_) return;
        refresh_counts(skipped, !reader_missing);
      }
      // Changes made while the pass ran bring another pass (it re-lists what waits).
      seen_change = latest;
      {
        std::lock_guard lock(mutex_);
        idle_ = true;
      }
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, options_.poll, [this] { return stopping_ || woken_; });
    if (woken_) seen_change = -1;
  }
}

}  // namespace corvina
