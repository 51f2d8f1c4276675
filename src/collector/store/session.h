// Internal to the store: the connection held by one outbox operation.
#pragma once

#include <utility>

#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"

namespace sc {

// The connection held by one operation: attached to the operation's
// context; on release any transaction left open is rolled back and the
// admission figures are brought up to date.
class Outbox::Session {
 public:
  explicit Session(Outbox* outbox) : outbox_(outbox) {}
  Session(Session&& other) noexcept : outbox_(std::exchange(other.outbox_, nullptr)) {}
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (!outbox_) return;
    outbox_->db_->Rollback();
    outbox_->settleStatistics();
    outbox_->db_->Detach();
    outbox_->refreshAdmission();
    outbox_->release();
  }
  sqlite::Connection& db() { return *outbox_->db_; }

 private:
  Outbox* outbox_;
};

}  // namespace sc
