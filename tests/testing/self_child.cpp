/*
 * Runs the parent's side on two threads: a reader splits the child's output into marked reports
 * and other text, while the test takes reports, sends lines and waits for the exit. They share the
 * queue, the text and the end flag under one mutex, and a condition variable wakes the waiting
 * test. Two free functions are the child's end of the same line protocol.
 */
#include "testing/self_child.h"

#include <cstdio>
#include <iostream>

namespace sc::testing {

namespace {

// Marks a report among the test framework's own output.
constexpr std::string_view kMarker = "@@sc-child-report@@ ";

}  // namespace

SelfChild::SelfChild(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env)
    : process_(Spawn(filter, env)) {
  // Started in the body, not in the initialisers: the mutex and the queue that the reader uses are
  // declared after it and must exist first.
  if (process_) reader_ = std::thread([this] { ReadOutput(); });
}

SelfChild::~SelfChild() {
  if (process_ && !status_) (void)Wait();
  // The output ends with the child, however it ended.
  if (reader_.joinable()) JoinWithin(reader_, "the reader of a child's output");
}

void SelfChild::ReadOutput() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const size_t n = ReadSome(*process_, buffer, sizeof buffer);
    if (n == 0) break;
    pending.append(buffer, n);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lock(mu_);
      // A report may follow text that had no line break: "ok@@sc-child-report@@ up" adds "ok" to
      // the output and queues "up".
      if (const size_t at = line.find(kMarker); at != std::string::npos) {
        output_ += line.substr(0, at);
        reports_.push_back(line.substr(at + kMarker.size()));
      } else {
        output_ += line + "\n";
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  output_ += pending;
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> SelfChild::NextReport(Duration bound) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, bound, [&] { return !reports_.empty() || ended_; });
  // Reports queued before the output ended are still handed out; only an empty queue gives
  // nullopt.
  if (reports_.empty()) return std::nullopt;
  std::string line = std::move(reports_.front());
  reports_.pop_front();
  return line;
}

bool SelfChild::Send(std::string_view line) {
  if (!process_) return false;
  std::string data(line);
  data += '\n';
  return WriteAll(*process_, data);
}

int SelfChild::Wait(Duration bound) {
  if (status_) return *status_;
  if (!process_) return -1;
  // A child blocked in LineFromParent gets nullopt from this and can finish by itself.
  CloseInput(*process_);
  if (std::optional<int> status = WaitExit(*process_, bound)) {
    status_ = *status;
    return *status_;
  }
  Kill(*process_);
  (void)WaitExit(*process_, kWaitBound);
  status_ = -1;
  return -1;
}

std::string SelfChild::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

void ReportToParent(std::string_view line) {
  // Stdout on a pipe is fully buffered, so what came before goes out first and the report is
  // flushed at once, or the parent would wait for a line still held in the child.
  std::fflush(stdout);
  std::string text(kMarker);
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> LineFromParent() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace sc::testing
