/*
 * Turns SIGINT and SIGTERM into the cancelling of a context. The signal handler only writes a byte
 * to a pipe, whose write end it finds in a global; a watcher thread polling that pipe then
 * cancels, as this is not allowed inside a handler. A second pipe tells the watcher to stop when
 * the object is destroyed.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace sc {

namespace {

// The write end of the pipe the handler reports to; -1 when none.
std::atomic<int> gSignalPipe{-1};

extern "C" void OnSignal(int) {
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);  // async-signal-safe
  }
}

class PosixSignalContext final : public SignalContext {
 public:
  explicit PosixSignalContext(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    // The signal pipe does not block, so a full pipe cannot hang the handler.
    if (pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    // Published before the handlers are installed, so the first signal already finds the pipe.
    gSignalPipe.store(signalPipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::thread([this] { Watch(); });
  }

  ~PosixSignalContext() override {
    if (watcher_.joinable()) {
      sigaction(SIGINT, &oldInt_, nullptr);
      sigaction(SIGTERM, &oldTerm_, nullptr);
      gSignalPipe.store(-1);
      const char b = 1;
      [[maybe_unused]] ssize_t n = write(stopPipe_[1], &b, 1);
      // The watcher must be gone before the descriptors it polls are closed.
      watcher_.join();
    }
    for (int fd : {signalPipe_[0], signalPipe_[1], stopPipe_[0], stopPipe_[1]})
      if (fd >= 0) close(fd);
  }

  const Context& context() const override { return ctx_; }

 private:
  void Watch() {
    pollfd fds[2] = {{signalPipe_[0], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first: if both pipes are ready, the watcher leaves without cancelling.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        cancel_();
        return;
      }
    }
  }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  int signalPipe_[2] = {-1, -1};
  int stopPipe_[2] = {-1, -1};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<SignalContext> SignalContext::Notify(const Context& parent) {
  return std::make_unique<PosixSignalContext>(parent);
}

}  // namespace sc
