// The part of file_replace.h that every system shares: the flush observer
// of the tests.
#include "platform/file_replace.h"

#include <mutex>
#include <utility>

#include "platform/file_system.h"

namespace sc {

namespace {

std::mutex observerMu;
std::function<void(const std::string&)> flushObserver;  // guarded by observerMu

}  // namespace

void SetFlushObserverForTesting(std::function<void(const std::string& path)> observer) {
  std::lock_guard lock(observerMu);
  flushObserver = std::move(observer);
}

namespace fs {

void NoteFlushed(const std::string& path) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(observerMu);
    observer = flushObserver;
  }
  if (observer) observer(path);
}

}  // namespace fs

}  // namespace sc
