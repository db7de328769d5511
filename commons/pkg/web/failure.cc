/*
 * Keeps one process-wide reporter and a failure counter in a registry created on first use.
 * ReportFailure counts first, then copies the reporter's shared pointer under the mutex and calls
 * it outside the lock, writing a line to stderr when no reporter is set.
 */
#include "commons/pkg/web/failure.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ov::web {

namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<const FailureReporter> reporter;
  std::atomic<std::uint64_t> count{0};
};

Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: reports may come during exit
  return *r;
}

}  // namespace

void SetFailureReporter(FailureReporter reporter) {
  Registry& r = GetRegistry();
  // An empty function is stored as nullptr, so reports fall back to stderr.
  auto next = reporter ? std::make_shared<const FailureReporter>(std::move(reporter)) : nullptr;
  std::lock_guard lock(r.mu);
  r.reporter = std::move(next);
}

std::string DescribeException(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportFailure(std::string_view where, std::exception_ptr error) noexcept {
  Registry& r = GetRegistry();
  // Counting comes before reporting, so the count includes reports whose reporter throws.
  r.count.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const FailureReporter> reporter;
  {
    std::lock_guard lock(r.mu);
    // A shared_ptr copy lets the reporter run unlocked while another thread replaces it; the old
    // one lives until this call ends.
    reporter = r.reporter;
  }
  try {
    if (reporter) {
      (*reporter)(where, error);
      return;
    }
    std::string text = DescribeException(error);
    // %.*s prints exactly where.size() bytes, since a string_view need not be null-terminated.
    std::fprintf(stderr, "unexpected failure in %.*s: %s\n", int(where.size()), where.data(),
                 text.c_str());
  } catch (...) {
    // A reporter must not throw; nothing sensible is left to do with a second failure.
  }
}

std::uint64_t FailureCount() noexcept {
  return GetRegistry().count.load(std::memory_order_relaxed);
}

}  // namespace ov::web
