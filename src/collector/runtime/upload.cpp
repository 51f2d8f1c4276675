// The upload pipeline: the upload task, one upload cycle, the request with
// its statistics bookkeeping, the isolation of refused records and the
// re-offering of retained records.
#include <algorithm>
#include <utility>

#include "collector/runtime/runtime.h"

namespace sc {

const Error errStatisticsUnavailable = Error::New("statistics unavailable; collection continues");

namespace {

// The refusals that concern a batch's content: the refused records are
// isolated and retained instead of blocking the queue.
bool refusesContent(const Error& err) {
  const std::optional<int> status = err.HTTPStatus();
  return status == 400 || status == 403 || status == 409;
}

}  // namespace

bool Runtime::waitUpload(const Context& ctx, Duration d, Signal* wake) {
  if (uploadWait) return uploadWait(ctx, d, wake);
  if (wake) {
    wake->ReceiveFor(ctx, d);
    return !ctx.Done();
  }
  return SleepFor(ctx, d);
}

void Runtime::runUploads(const Context& ctx) {
  Duration backoff{0};
  bool backlog = false;
  for (;;) {
    if (backlog) {
      // The last cycle sent a full batch and more records wait: the next
      // batch is full too, so waiting for a burst to complete gains
      // nothing. A backlog left by a day offline drains at the rate of the
      // cycles themselves.
    } else if (backoff == Duration::zero()) {
      // A new record, or the idle poll that finds records stored while a
      // signal was already pending; then a moment for the rest of a burst.
      if (!waitUpload(ctx, kUploadIdlePoll, &uploadReady)) return;
      if (!waitUpload(ctx, kUploadCoalesce, nullptr)) return;
    } else if (!waitUpload(ctx, backoff, nullptr)) {
      return;
    }
    backlog = false;
    if (ctx.Done()) return;

    auto sent = uploadCycle(ctx);
    componentError("upload", ErrorOf(sent));
    if (!sent) {
      backoff = backoff == Duration::zero() ? kUploadFirstBackoff : std::min(2 * backoff, kUploadMaxBackoff);
      continue;
    }
    backoff = Duration::zero();
    auto figures = Outbox.Stats(ctx);
    if (!figures || figures->Quarantined >= figures->Depth) continue;
    // Eligible records left: after a full batch the next cycle starts at
    // once, otherwise after the pause alone.
    if (*sent == kUploadBatch)
      backlog = true;
    else
      uploadReady.TrySend();
  }
}

Status Runtime::Upload(const Context& ctx) { return ToStatus(ErrorOf(uploadCycle(ctx))); }

Result<int> Runtime::uploadCycle(const Context& ctx) {
  SC_ASSIGN_OR_RETURN(const LockHold upload, uploadMu.Lock(ctx));
  const sc::Identity id = Identity();
  // An unauthorized pairing still uploads: the server's answer keeps it so.
  if (id.Token.empty()) return 0;
  SC_ASSIGN_OR_RETURN(std::vector<Observation> batch, Outbox.Pending(ctx, kUploadBatch));
  if (batch.empty()) return 0;
  const int sent = static_cast<int>(batch.size());
  auto acknowledged = uploadObservations(ctx, id, batch);
  if (!acknowledged) {
    // The isolation gives back a failure that is no refusal of content
    // unchanged, whether it met the whole batch or one of its halves (a
    // 401 among them): each passes through the authorisation check here,
    // once.
    if (Status isolated = isolateUpload(ctx, batch, acknowledged.error(), id); !isolated)
      return Fail(authError(isolated.error()));
    return sent;
  }
  // An acknowledgement that does not match the batch deletes nothing; the
  // records are offered again.
  SC_TRY(acknowledgeUpload(ctx, batch, std::move(*acknowledged)));
  return sent;
}

Result<std::vector<Acknowledgement>> Runtime::uploadObservations(const Context& ctx, const sc::Identity& identity,
                                                                 const std::vector<Observation>& observations) {
  if (Error err = ctx.Err()) return Fail(err);
  {
    // Counting is secondary: it neither delays past its own limit nor
    // stops the upload.
    auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), kUploadStatisticsLimit);
    if (Status counted = Outbox.uploadStatistics(limited, observations, false, false); !counted) {
      Outbox.statisticsLost = true;
      componentError("statistics", errStatisticsUnavailable);
    } else {
      componentError("statistics", Error());
    }
  }
  auto acknowledged = Client->Upload(ctx, identity, observations);
  if (!acknowledged) {
    auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), kUploadStatisticsLimit);
    if (!Outbox.uploadStatistics(limited, observations, true, true)) Outbox.statisticsLost = true;
  }
  return acknowledged;
}

Status Runtime::acknowledgeUpload(const Context& ctx, const std::vector<Observation>& observations,
                                  std::vector<Acknowledgement> acknowledged) {
  auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), kStoreLimit);
  return Outbox.Acknowledge(limited, observations, BatchResponse{std::move(acknowledged)});
}

Status Runtime::isolateUpload(const Context& ctx, const std::vector<Observation>& observations, const Error& failure,
                              const sc::Identity& identity) {
  if (!refusesContent(failure)) return Fail(failure);
  if (observations.size() == 1) return Outbox.Quarantine(ctx, observations, failure.text());
  const auto middle = observations.begin() + static_cast<std::ptrdiff_t>(observations.size() / 2);
  const std::vector<Observation> halves[] = {{observations.begin(), middle}, {middle, observations.end()}};
  for (const std::vector<Observation>& half : halves) {
    auto acknowledged = uploadObservations(ctx, identity, half);
    if (!acknowledged) {
      SC_TRY(isolateUpload(ctx, half, acknowledged.error(), identity));
    } else {
      SC_TRY(acknowledgeUpload(ctx, half, std::move(*acknowledged)));
    }
  }
  return Ok();
}

Status Runtime::RetryRejected(const Context& ctx) {
  auto [pass, cancel] = WithTimeout(ctx, kRetainedPassLimit);
  int total = 0;
  int size = 1;  // a probe first: a server that still refuses costs one request
  while (total < kRetainedPassRecords) {
    RetainedBatch batch;
    {
      auto upload = uploadMu.Lock(pass);
      if (!upload) return Fail(upload.error());
      batch = retryRejectedBatch(pass, std::min(size, kRetainedPassRecords - total));
    }
    if (batch.err) return Fail(batch.err);
    if (batch.offered == 0) return Ok();
    total += batch.offered;
    size = kRetainedBatch;
    if (!batch.acknowledged) return Ok();
  }
  return Ok();
}

Status Runtime::RetryQuarantine(const Context& ctx) {
  // A retained batch reads its records, offers them and, when the server
  // still refuses them, retains them again, all under this lock: a release
  // in between would be undone.
  SC_ASSIGN_OR_RETURN(const LockHold upload, uploadMu.Lock(ctx));
  return Outbox.RetryQuarantine(ctx);
}

Runtime::RetainedBatch Runtime::retryRejectedBatch(const Context& ctx, int n) {
  const sc::Identity id = Identity();
  if (id.Token.empty() || id.Unauthorized) return {};
  auto records = Outbox.RejectedAfter(ctx, rejectedAfter, n);
  if (records && records->empty() && rejectedAfter != 0) {
    // Past the last retained record: start again from the first.
    rejectedAfter = 0;
    records = Outbox.RejectedAfter(ctx, rejectedAfter, n);
  }
  if (!records) return {false, 0, records.error()};
  if (records->empty()) return {};
  const int offered = static_cast<int>(records->size());
  const int64_t last = records->back().AcquisitionSequence;

  auto acknowledged = uploadObservations(ctx, id, *records);
  if (acknowledged) {
    Status deleted = acknowledgeUpload(ctx, *records, std::move(*acknowledged));
    if (deleted) rejectedAfter = last;
    return {static_cast<bool>(deleted), offered, ErrorOf(deleted)};
  }
  if (refusesContent(acknowledged.error())) {
    // Records still refused are retained again with the new text; the
    // cursor moves past them so that the next pass starts further on.
    Status isolated = isolateUpload(ctx, *records, acknowledged.error(), id);
    if (isolated) rejectedAfter = last;
    return {false, offered, isolated ? Error() : authError(isolated.error())};
  }
  return {false, offered, authError(acknowledged.error())};
}

}  // namespace sc
