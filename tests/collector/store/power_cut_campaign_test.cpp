// Power cuts at random points of the store's everyday work, on the
// power-cut disk of testing/power_cut_vfs.h.
//
// Seeded random calls of every kind that writes (stores of observations,
// uploads with their bookkeeping and acknowledgements, refused records
// retained and released by the operator, skipped deadlines, state records,
// the command ledger's deliveries, claims, outcomes and reports) run until
// the power goes at a random step; the disk keeps what the loss allows, and
// the store is opened again, in this process or in a fresh one, sometimes
// after a second cut in the middle of that reopening. An independent model
// knows what every call reported done. The reopened store must open and
// hold exactly that, or, for the one call the cut interrupted, the state
// before it or after it (after one of its transactions, for a call made of
// several); so every record reported stored is there, nothing acknowledged
// comes back, the statistics and queue figures equal the rows, and the
// ledger keeps every claim and every outcome reported to the bridge.
//
// SC_POWER_CUTS sets the number of cuts (`DefaultPowerCuts` by default) and
// SC_POWER_CUT_SEED the seed; a failure names the seed and the episode,
// which SC_POWER_CUT_EPISODE runs alone.
#include "collector/store/power_cut_campaign.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/dispatch.h"
#include "collector/store/outbox.h"
#include "collector/store/sqlite.h"
#include "collector/store/store_testing.h"
#include "protocol/batch.h"
#include "protocol/statistics.h"
#include "testing/control_fixtures.h"
#include "testing/power_cut_vfs.h"
#include "testing/temp_dir.h"

namespace sc::testing {

namespace {

using namespace std::chrono_literals;
using Loss = PowerCutVfs::Loss;

const Context kBg = Context::Background();
const Time kStart = kAcquired;
constexpr std::array kLosses = {Loss::kUnsynced, Loss::kSomeUnsynced, Loss::kTornLast};
constexpr std::array<const char*, 3> kLossNames = {"unsynced writes lost", "some unsynced writes kept",
                                                   "last write torn"};
constexpr std::array<const char*, 4> kCollectors = {"gen-a", "gen-b", "gen-c", "gen-d"};
constexpr std::array<const char*, 3> kStateKeys = {"identity", "configuration", "pending_polling"};
constexpr std::string_view kReportUnavailable = "command bridge receipt unavailable";
constexpr std::string_view kImmutable = "completed command receipt is immutable";
constexpr std::array<ReceiptOutcome, 5> kOutcomes = {kControllerTransportAcknowledged, kControllerRejected,
                                                     kAuthorityRevokedBeforeSend, kDeliveryOutcomeUnknown,
                                                     kPermitExpiredBeforeSend};
constexpr int kMaxBatch = 500;
constexpr int kMaxRetainedPage = 20;
constexpr size_t kReportBatch = 32;  // receipts reported per call at most

// ---- what a store holds ----

struct Record {
  Observation observation;  // as stored: its acquisition sequence not set
  std::string encoded;      // as listed: with its sequence
  bool retained = false;
  std::string refusal;
  bool attempted = false;
};

// What the store holds, as the campaign compares it: what the model
// expects, or what a reopened store was found to hold.
struct Image {
  std::optional<Time> startedAt;  // none: never opened to the end
  int64_t lastSequence = 0;
  std::map<int64_t, Record> records;   // by sequence
  std::map<std::string, int64_t> ids;  // id -> sequence
  CollectorCounters site;              // lifetime; today's are the same (one day)
  std::map<std::string, CollectorCounters> generators;
  std::map<std::string, std::string> state;
  std::map<std::string, std::pair<std::string, std::string>> attempts;  // id -> permit text, receipt
  std::map<std::string, std::pair<std::string, bool>> deliveries;       // id -> delivery, reported
  QueueStats queue;                   // as `Stats` gives them
  std::vector<std::string> problems;  // the store disagreeing with itself
};

std::string Digest(std::string_view bytes) {
  return fmt::format("{}:{:016x}", bytes.size(), std::hash<std::string_view>{}(bytes));
}

Observation WithSequence(Observation o, int64_t sequence) {
  o.AcquisitionSequence = sequence;
  return o;
}

// One line per fact, in a fixed order: equal texts, equal stores.
std::string Text(const Image& m) {
  std::string out = fmt::format("started_at {}\nsequence {}\n", m.startedAt ? json::Encode(*m.startedAt) : "none",
                                m.lastSequence);
  for (const auto& [sequence, r] : m.records)
    out += fmt::format("record {} retained={} attempted={} refusal={} {}\n", sequence, int(r.retained),
                       int(r.attempted), json::Encode(r.refusal), r.encoded);
  out += fmt::format("queue {}\nsite {}\n", json::Encode(m.queue), json::Encode(m.site));
  for (const auto& [id, c] : m.generators) out += fmt::format("generator {} {}\n", id, json::Encode(c));
  for (const auto& [key, value] : m.state) out += fmt::format("state {} {}\n", key, json::Encode(value));
  for (const auto& [id, a] : m.attempts) out += fmt::format("claim {} permit={} {}\n", id, Digest(a.first), a.second);
  for (const auto& [id, d] : m.deliveries)
    out += fmt::format("delivery {} reported={} {}\n", id, int(d.second), Digest(d.first));
  for (const auto& p : m.problems) out += "problem " + p + "\n";
  return out;
}

// The text of what the model expects, with the queue figures its records
// make.
std::string Expected(Image& m) {
  QueueStats q;
  q.Limit = 10'737'418'240;
  for (const auto& [sequence, r] : m.records) {
    ++q.Depth;
    q.Bytes += static_cast<int64_t>(json::Encode(r.observation).size());
    if (!q.Oldest) q.Oldest = r.observation.AcquiredAt;
    if (r.retained) {
      ++q.Quarantined;
      q.QuarantineError = r.refusal;
    }
  }
  m.queue = q;
  return Text(m);
}

// Everything `outbox` holds, read through its own operations, with a
// second connection for what they do not show (the upload marks, the
// sequence counter, the ledger's lists) and for the store's invariants.
Image Describe(Outbox& outbox) {
  Image m;
  auto problem = [&](std::string text) { m.problems.push_back(std::move(text)); };

  auto report = outbox.Statistics(kBg, true);
  if (report) {
    m.startedAt = report->StartedAt;
    m.site = report->Lifetime;
    if (report->Today != report->Lifetime) problem("today's site-wide counters differ from the lifetime ones");
    if (report->Incomplete) problem("statistics incomplete");
    for (const auto& [id, g] : report->Generators) {
      m.generators[id] = g.Lifetime;
      if (g.Today != g.Lifetime) problem("today's counters of " + id + " differ from the lifetime ones");
    }
  } else {
    problem("statistics: " + report.error().text());
  }
  if (auto queue = outbox.Stats(kBg))
    m.queue = *queue;
  else
    problem("queue figures: " + queue.error().text());

  std::map<int64_t, std::pair<Observation, bool>> listed;  // by sequence: observation, listed as retained
  if (auto pending = outbox.Pending(kBg, kMaxBatch)) {
    for (auto& o : *pending) listed[o.AcquisitionSequence] = {o, false};
  } else {
    problem("pending: " + pending.error().text());
  }
  for (int64_t cursor = 0;;) {
    auto page = outbox.RejectedAfter(kBg, cursor, kMaxRetainedPage);
    if (!page) {
      problem("retained: " + page.error().text());
      break;
    }
    for (auto& o : *page) listed[o.AcquisitionSequence] = {o, true};
    if (page->size() < kMaxRetainedPage) break;
    cursor = page->back().AcquisitionSequence;
  }
  for (const char* key : kStateKeys) {
    std::string value;
    if (Status loaded = outbox.Load(kBg, key, value))
      m.state[key] = value;
    else if (!Is(loaded.error(), errNoRows))
      problem(fmt::format("state {}: {}", key, loaded.error().text()));
  }

  auto db = sqlite::Connection::Open(outbox.path());
  if (!db) {
    problem("inspect: " + db.error().text());
    return m;
  }
  auto rows = [&](std::string_view sql, const std::function<void(sqlite::Statement&)>& row) {
    auto st = (*db)->Prepare(sql);
    if (!st) return problem(fmt::format("{}: {}", sql, st.error().text()));
    for (;;) {
      auto more = st->Step();
      if (!more) return problem(fmt::format("{}: {}", sql, more.error().text()));
      if (!*more) return;
      row(*st);
    }
  };
  rows("SELECT sequence,id,quarantined,quarantine_error,upload_attempted FROM outbox ORDER BY sequence",
       [&](sqlite::Statement& st) {
         const int64_t sequence = st.Int(0);
         auto it = listed.find(sequence);
         if (it == listed.end()) return problem(fmt::format("row {} ({}) is not listed", sequence, st.Text(1)));
         Record r;
         r.encoded = json::Encode(it->second.first);
         r.observation = WithSequence(std::move(it->second.first), 0);
         r.retained = st.Int(2) != 0;
         r.refusal = st.Text(3);
         r.attempted = st.Int(4) != 0;
         if (r.retained != it->second.second) problem(fmt::format("row {} is listed with the wrong kind", sequence));
         if (r.observation.ID != st.Text(1)) problem(fmt::format("row {} holds another id", sequence));
         listed.erase(it);
         m.ids[r.observation.ID] = sequence;
         m.records[sequence] = std::move(r);
       });
  for (const auto& [sequence, o] : listed) problem(fmt::format("listed sequence {} has no row", sequence));
  rows("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='outbox'),0)",
       [&](sqlite::Statement& st) { m.lastSequence = st.Int(0); });
  rows("SELECT id FROM control_attempts ORDER BY id", [&](sqlite::Statement& st) {
    const std::string id = st.Text(0);
    auto receipt = outbox.CommandReceipt(kBg, id);
    auto permit = outbox.CommandPermitText(kBg, id);
    if (!receipt || !*receipt || !permit) return problem("claim " + id + " does not read back");
    m.attempts[id] = {*permit, json::Encode(**receipt)};
  });
  rows("SELECT id,reported,delivery FROM control_deliveries ORDER BY id", [&](sqlite::Statement& st) {
    m.deliveries[st.Text(0)] = {st.Blob(2), st.Int(1) != 0};
  });
  // The derived tables agree with the rows.
  rows(
      "SELECT (SELECT COUNT(*) FROM outbox_usage)=1 AND records=(SELECT COUNT(*) FROM outbox) AND "
      "bytes=(SELECT COALESCE(SUM(length(payload)),0) FROM outbox) AND quarantined=(SELECT COUNT(*) FROM outbox "
      "WHERE quarantined=1) FROM outbox_usage WHERE id=1",
      [&](sqlite::Statement& st) {
        if (st.Int(0) != 1) problem("the usage row differs from the rows");
      });
  rows(
      "SELECT (SELECT group_concat(collector_id||':'||sequence) FROM (SELECT * FROM outbox_latest ORDER BY "
      "collector_id)) IS (SELECT group_concat(c) FROM (SELECT collector_id||':'||MAX(sequence) AS c FROM outbox "
      "WHERE quarantined=0 GROUP BY collector_id ORDER BY collector_id))",
      [&](sqlite::Statement& st) {
        if (st.Int(0) != 1) problem("the latest-record table differs from the rows");
      });
  rows("PRAGMA integrity_check", [&](sqlite::Statement& st) {
    if (st.Text(0) != "ok") problem("integrity: " + st.Text(0));
  });
  return m;
}

// ---- the model: what each transaction of a call does to the store ----

using Change = std::function<void(Image&)>;

namespace model {

void Count(Image& m, const std::string& collector, const std::function<void(CollectorCounters&)>& change) {
  change(m.site);
  if (!collector.empty()) change(m.generators[collector]);
}

void Open(Image& m, const Time& now) {
  if (!m.startedAt) m.startedAt = now.UTC();
}

void Store(Image& m, const Observation& o) {
  if (m.ids.contains(o.ID)) return;
  const int64_t sequence = ++m.lastSequence;
  Record& r = m.records[sequence];
  r.observation = o;
  r.encoded = json::Encode(WithSequence(o, sequence));
  m.ids[o.ID] = sequence;
  Count(m, o.CollectorID, [&](CollectorCounters& c) {
    if (o.Complete) {
      ++c.SuccessfulPulls;
      return;
    }
    ++c.FailedPulls;
    ++c.FailureReasons[o.ErrorCode.empty() ? "incomplete" : o.ErrorCode];
  });
}

void Acknowledge(Image& m, const std::vector<Observation>& sent) {
  for (const auto& o : sent) {
    auto it = m.ids.find(o.ID);
    if (it == m.ids.end()) continue;
    m.records.erase(it->second);
    m.ids.erase(it);
    const uint64_t bytes = json::Encode(o).size();
    Count(m, o.CollectorID, [&](CollectorCounters& c) {
      ++c.DeliveredRecords;
      c.UploadedPayloadBytes += bytes;
    });
  }
}

void BookUpload(Image& m, const std::vector<Observation>& batch) {
  bool retry = false;
  for (const auto& o : batch) {
    auto it = m.ids.find(o.ID);
    if (it == m.ids.end()) continue;
    Record& r = m.records[it->second];
    retry = retry || r.attempted;
    r.attempted = true;
  }
  ++m.site.UploadAttempts;
  m.site.UploadRequestBytes += json::Encode(BatchRequest{batch}).size();
  if (retry) ++m.site.UploadRetries;
}

void Retain(Image& m, const std::vector<Observation>& refused, const std::string& text) {
  for (const auto& o : refused) {
    if (auto it = m.ids.find(o.ID); it != m.ids.end()) {
      m.records[it->second].retained = true;
      m.records[it->second].refusal = text;
    }
  }
}

void Release(Image& m) {
  int n = 0;
  for (auto& [sequence, r] : m.records) {
    if (!r.retained || n++ == kMaxBatch) continue;
    r.retained = false;
    r.refusal.clear();
  }
}

}  // namespace model

// What `Pending(n)` gives: the newest eligible record of the most recently
// updated collectors, up to half the batch, and the oldest eligible ones.
std::vector<Observation> PendingOf(const Image& m, int n) {
  std::map<std::string, int64_t> latest;
  for (const auto& [sequence, r] : m.records)
    if (!r.retained) latest[r.observation.CollectorID] = sequence;
  std::vector<int64_t> live;
  for (const auto& [collector, sequence] : latest) live.push_back(sequence);
  std::sort(live.rbegin(), live.rend());
  live.resize(std::min(live.size(), static_cast<size_t>((n + 1) / 2)));
  std::set<int64_t> chosen(live.begin(), live.end());
  size_t replay = static_cast<size_t>(n) - live.size();
  for (const auto& [sequence, r] : m.records) {
    if (replay == 0) break;
    if (r.retained || chosen.contains(sequence)) continue;
    chosen.insert(sequence);
    --replay;
  }
  std::vector<Observation> out;
  for (int64_t sequence : chosen) out.push_back(WithSequence(m.records.at(sequence).observation, sequence));
  return out;
}

std::vector<Observation> RetainedOf(const Image& m, int n) {
  std::vector<Observation> out;
  for (const auto& [sequence, r] : m.records)
    if (r.retained && out.size() < static_cast<size_t>(n)) out.push_back(WithSequence(r.observation, sequence));
  return out;
}

// ---- the campaign ----

std::string CommandID(int i) { return fmt::format("2e4a6c8e-0b1d-4f3a-9c5e-{:012d}", i); }
int CommandNumber(const std::string& id) { return std::stoi(id.substr(id.size() - 12)); }

// Command `i` as the bridge delivers it: two in three with a lease that
// ran out an hour ago (settled as soon as a report finds them), the rest
// with a lease an hour ahead (left alone until then).
bridge::AgentDelivery DeliveryOf(int i) {
  const Time issued = i % 3 == 0 ? kStart.Add(1h) : kStart.Add(-1h);
  bridge::AgentDelivery d;
  d.Permit = MakePermit(issued);
  d.Permit.ID = CommandID(i);
  d.Lease.Nonce = *ParseUUID(d.Permit.DispatchNonce);
  d.Lease.IssuedAt = issued;
  d.Lease.ExpiresAt = issued.Add(5s);
  d.Lease.Intent.ID = *ParseUUID(d.Permit.ID);
  d.Lease.Intent.Action = d.Permit.Action;
  return d;
}

std::optional<CommandReceipt> ReceiptOf(const Image& m, const std::string& id) {
  auto it = m.attempts.find(id);
  if (it == m.attempts.end()) return std::nullopt;
  CommandReceipt r;
  if (!json::Decode(it->second.second, r)) return std::nullopt;
  return r;
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The files of folder `dir` by name.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out[entry.path().filename().string()] = std::move(bytes);
  }
  return out;
}

// Bytes that differ between two states of a folder's files.
int64_t Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  int64_t n = 0;
  std::set<std::string> names;
  for (const auto& [name, bytes] : a) names.insert(name);
  for (const auto& [name, bytes] : b) names.insert(name);
  static const std::string kNone;
  for (const auto& name : names) {
    const std::string& x = a.contains(name) ? a.at(name) : kNone;
    const std::string& y = b.contains(name) ? b.at(name) : kNone;
    n += static_cast<int64_t>(std::max(x.size(), y.size()) - std::min(x.size(), y.size()));
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) n += x[i] != y[i];
  }
  return n;
}

// The lines of `found` missing from `want` and the other way round.
std::string Explain(const std::string& found, const std::string& want) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto f = lines(found), w = lines(want);
  std::string out;
  for (const auto& line : w)
    if (!f.contains(line)) out += "  expected, missing: " + line.substr(0, 300) + "\n";
  for (const auto& line : f)
    if (!w.contains(line)) out += "  found, unexpected: " + line.substr(0, 300) + "\n";
  return out;
}

struct Figures {
  int cuts = 0;
  std::array<int, 3> byLoss{};
  int freshProcesses = 0;
  int cutDuringReopen = 0;
  int hotJournals = 0;
  int calls = 0;  // calls reported done
  int64_t recordsChecked = 0;
  std::map<std::string, int> interrupted;  // by kind of call
  std::map<std::string, int> outcome;      // what the reopened store held of the interrupted call
  int64_t worstBytes = -1;
  std::string worst;
};

// One call of the store: what it runs and what the model expects of it.
struct Call {
  std::string name;
  std::function<Status()> run;
  // What each of the call's transactions changes, in order; none when it
  // changes nothing.
  std::vector<Change> changes;
  std::optional<std::string> error;  // the error it reports with the power on
};

class Campaign {
 public:
  Campaign(PowerCutVfs& vfs, uint64_t seed, StoreDescriber fresh, Figures& figures)
      : vfs_(vfs), seed_(seed), fresh_(std::move(fresh)), figures_(figures) {}

  // Episode `e`: a new store through a few cuts, `cuts` at most; false
  // after a failure.
  bool Episode(uint64_t e, int cuts);

 private:
  bool Cut(const std::string& where);
  void Plan();
  TimeSource Clock() {
    return [this] { return now_; };
  }
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }

  // The calls, each made against the model as it stands when the call
  // runs.
  Call Open();
  Call Put(const Observation& o);
  Call CheckPending(int n, std::vector<Observation> want);
  Call CheckRetained(std::vector<Observation> want);
  Call Book(std::vector<Observation> batch);
  Call BookFailure();
  Call Acknowledge(std::vector<Observation> sent);
  Call Quarantine(std::vector<Observation> refused);
  Call Release();
  Call SkipDeadlines();
  Call SaveState();
  Call SaveDelivery(int i);
  Call Claim(int i);
  Call Complete(int i);
  Call CompleteAgain(int i, bool same);
  Call Report();
  Call ReadBack();
  Call Restart();

  PowerCutVfs& vfs_;
  const uint64_t seed_;
  const StoreDescriber fresh_;
  Figures& figures_;

  std::mt19937_64 rng_;
  std::string dir_;
  std::unique_ptr<Outbox> outbox_;
  Image model_;  // what the store holds, as far as reported
  Time now_;
  std::deque<std::function<Call()>> planned_;
  int observations_ = 0;
  int commands_ = 0;
  std::map<std::string, std::string> reported_;  // command id -> the receipt the bridge was given
};

bool Campaign::Episode(uint64_t e, int cuts) {
  rng_.seed(Mix(seed_ ^ Mix(e)));
  TempDir tmp;
  dir_ = tmp.Join("data");
  model_ = Image{};
  now_ = kStart;
  observations_ = commands_ = 0;
  reported_.clear();
  planned_.clear();
  const int n = std::min(cuts, 1 + static_cast<int>(rng_() % 10));
  for (int c = 0; c < n; ++c) {
    if (!Cut(fmt::format("SC_POWER_CUT_SEED={} SC_POWER_CUT_EPISODE={}, cut {}", seed_, e, c))) {
      outbox_.reset();
      return false;
    }
  }
  outbox_.reset();
  return true;
}

bool Campaign::Cut(const std::string& where) {
  SCOPED_TRACE(where);
  const size_t lossIndex = rng_() % kLosses.size();
  const Loss loss = kLosses[lossIndex];
  const uint64_t lossSeed = rng_();
  // Mostly anywhere in a few dozen calls; now and then within the first
  // few steps (often those of the opening).
  const uint64_t step = Chance(15) ? 1 + rng_() % 12 : 1 + rng_() % 400;
  vfs_.CutBefore(step, loss, lossSeed);

  std::vector<Image> possible;  // what the disk may hold after the cut
  std::vector<std::string> as;  // what each of them is
  std::string interrupted;
  for (int calls = 0;; ++calls) {
    if (calls > 10'000) {
      ADD_FAILURE() << "the power never went";
      return false;
    }
    if (planned_.empty()) Plan();
    auto plan = std::move(planned_.front());
    planned_.pop_front();
    now_ = now_.Add(1ms);
    Call call = plan();
    const Status result = call.run();
    if (vfs_.Off()) {
      interrupted = call.name;
      if (result) {
        for (const Change& change : call.changes) change(model_);  // reported done: none of it may be lost
        possible = {model_};
        as = {"after the call, reported done"};
      } else {
        possible = {model_};
        as = {"before the call"};
        for (size_t i = 0; i < call.changes.size(); ++i) {
          possible.push_back(possible.back());
          call.changes[i](possible.back());
          as.push_back(i + 1 == call.changes.size() ? "after the call" : "after part of the call");
        }
      }
      break;
    }
    if (call.error) {
      if (result || result.error().text() != *call.error) {
        ADD_FAILURE() << call.name << ": expected \"" << *call.error << "\", got "
                      << (result ? "success" : result.error().text());
        return false;
      }
    } else if (!result) {
      ADD_FAILURE() << call.name << " failed with the power on: " << result.error().text();
      return false;
    }
    // A call that ends with its expected error has still done what came
    // before the error (a receipt settled before its report was refused).
    for (const Change& change : call.changes) change(model_);
    ++figures_.calls;
  }
  planned_.clear();
  ++figures_.cuts;
  ++figures_.byLoss[lossIndex];
  ++figures_.interrupted[interrupted];

  outbox_.reset();  // closing after the cut changes nothing on the disk
  const auto live = Files(dir_);
  if (auto restored = vfs_.Restore(); !restored) {
    ADD_FAILURE() << "restore: " << restored.error().text();
    return false;
  }
  const auto kept = Files(dir_);
  const bool hot = kept.contains("collector.sqlite-journal") && !kept.at("collector.sqlite-journal").empty();
  figures_.hotJournals += hot;
  const int64_t taken = Changed(live, kept);

  // A second cut while the store is opened again, rolling back what the
  // first one left.
  if (Chance(25)) {
    const size_t again = rng_() % kLosses.size();
    const uint64_t againSeed = rng_();
    vfs_.CutBefore(1 + rng_() % 30, kLosses[again], againSeed);
    now_ = now_.Add(1ms);
    (void)OpenOutbox(dir_, 0, Clock());  // opened and closed, or failed at the cut
    figures_.cutDuringReopen += vfs_.Off();
    vfs_.Cut(kLosses[again], againSeed);
    if (auto restored = vfs_.Restore(); !restored) {
      ADD_FAILURE() << "restore after the second cut: " << restored.error().text();
      return false;
    }
    const size_t n = possible.size();
    for (size_t i = 0; i < n; ++i) {
      possible.push_back(possible[i]);
      model::Open(possible.back(), now_);
      as.push_back(as[i]);
    }
  }

  // The store opens and holds one of the possible states.
  now_ = now_.Add(1ms);
  // Every thirtieth store is opened by a fresh process (each costs the
  // start of one), the others in this one.
  const bool inFresh = fresh_ && figures_.cuts % 30 == 0;
  std::string found;
  if (inFresh) {
    ++figures_.freshProcesses;
    found = fresh_(dir_, now_);
  } else {
    auto reopened = OpenOutbox(dir_, 0, Clock());
    if (!reopened) {
      ADD_FAILURE() << "the store does not open after the cut: " << reopened.error().text();
      return false;
    }
    outbox_ = std::move(*reopened);
    found = Text(Describe(*outbox_));
  }
  std::vector<std::string> wanted;
  for (size_t i = 0; i < possible.size(); ++i) {
    Image& m = possible[i];
    model::Open(m, now_);
    wanted.push_back(Expected(m));
    if (wanted.back() != found) continue;
    ++figures_.outcome[as[i]];
    figures_.recordsChecked +=
        static_cast<int64_t>(m.records.size() + m.attempts.size() + m.deliveries.size() + m.state.size());
    if (taken > figures_.worstBytes) {
      figures_.worstBytes = taken;
      figures_.worst = fmt::format(
          "{}: {} bytes of the store's files undone ({}), {} interrupted{}; reopened{}, found as {}", where, taken,
          kLossNames[lossIndex], interrupted, hot ? ", a hot journal left" : "", inFresh ? " in a fresh process" : "",
          as[i]);
    }
    model_ = std::move(m);
    return true;
  }
  std::string explained;
  for (const auto& w : wanted) explained += "against one possible state:\n" + Explain(found, w);
  ADD_FAILURE() << "after the cut (" << kLossNames[lossIndex] << ", " << interrupted << " interrupted"
                << (inFresh ? ", reopened in a fresh process" : "") << ") the store holds none of the "
                << wanted.size() << " possible states:\n"
                << explained;
  return false;
}

// The next few calls: one piece of the collector's work.
void Campaign::Plan() {
  if (!outbox_) {
    planned_.push_back([this] { return Open(); });
    return;
  }
  std::vector<std::string> stored, provisional, completed, delivered;
  size_t eligible = 0;
  for (const auto& [sequence, r] : model_.records) {
    stored.push_back(r.observation.ID);
    eligible += !r.retained;
  }
  for (const auto& [id, a] : model_.attempts) {
    auto r = ReceiptOf(model_, id);
    (r && !r->CompletedAt.IsZero() ? completed : provisional).push_back(id);
  }
  for (const auto& [id, d] : model_.deliveries)
    if (!model_.attempts.contains(id)) delivered.push_back(id);

  const int draw = static_cast<int>(rng_() % 100);
  // A backlog above a batch is worked off first: the reopened store lists
  // its eligible records in one batch.
  const bool backlog = eligible > 300;
  if (draw < 34 && !backlog) {
    const int i = ++observations_;
    const bool complete = !Chance(20);
    const std::string collector = kCollectors[rng_() % kCollectors.size()];
    Observation o =
        MakeObservation(ObservationID(i), collector, complete, complete ? "" : Chance(50) ? "read_failed" : "");
    o.AcquiredAt = kStart.Add(std::chrono::milliseconds(i));
    // Now and then a record of several pages.
    o.Data.DeviceName.append(Chance(10) ? rng_() % 9000 : rng_() % 200, 'n');
    planned_.push_back([this, o] { return Put(o); });
  } else if (draw < 37 && !stored.empty()) {
    const std::string id = Pick(stored);
    planned_.push_back([this, id] { return Put(model_.records.at(model_.ids.at(id)).observation); });
  } else if (draw < 60 || backlog) {
    // An upload: the batch, its bookkeeping, then the server's answer.
    const int n = 1 + static_cast<int>(rng_() % 40);
    auto batch = std::make_shared<std::vector<Observation>>();
    planned_.push_back([this, n, batch] {
      *batch = PendingOf(model_, n);
      return CheckPending(n, *batch);
    });
    planned_.push_back([this, batch] { return Book(*batch); });
    const int answer = static_cast<int>(rng_() % 100);
    if (answer < 70) {
      planned_.push_back([this, batch] { return Acknowledge(*batch); });
    } else if (answer < 85) {
      planned_.push_back([this] { return BookFailure(); });
    } else {
      // Refused for one record: that record is retained, the rest delivered.
      const size_t which = rng_();
      planned_.push_back([this, batch, which] {
        if (batch->empty()) return Quarantine({});
        return Quarantine({(*batch)[which % batch->size()]});
      });
      planned_.push_back([this, batch, which] {
        std::vector<Observation> rest = *batch;
        if (!rest.empty()) rest.erase(rest.begin() + static_cast<ptrdiff_t>(which % rest.size()));
        return Acknowledge(rest);
      });
    }
  } else if (draw < 64) {
    // Retained records offered again and accepted this time.
    auto batch = std::make_shared<std::vector<Observation>>();
    planned_.push_back([this, batch] {
      *batch = RetainedOf(model_, kMaxRetainedPage);
      return CheckRetained(*batch);
    });
    planned_.push_back([this, batch] { return Book(*batch); });
    planned_.push_back([this, batch] { return Acknowledge(*batch); });
  } else if (draw < 67) {
    planned_.push_back([this] { return Release(); });
  } else if (draw < 71) {
    planned_.push_back([this] { return SkipDeadlines(); });
  } else if (draw < 75) {
    planned_.push_back([this] { return SaveState(); });
  } else if (draw < 80) {
    // A delivery from the bridge (now and then one delivered before).
    const int i = Chance(15) && !model_.deliveries.empty()
                      ? CommandNumber(std::next(model_.deliveries.begin(),
                                                static_cast<ptrdiff_t>(rng_() % model_.deliveries.size()))
                                          ->first)
                      : ++commands_;
    planned_.push_back([this, i] { return SaveDelivery(i); });
  } else if (draw < 87) {
    // A command executed: claimed, then (mostly) its outcome saved.
    const int i = !delivered.empty() && Chance(80) ? CommandNumber(Pick(delivered)) : ++commands_;
    planned_.push_back([this, i] { return Claim(i); });
    if (Chance(80)) planned_.push_back([this, i] { return Complete(i); });
  } else if (draw < 89 && !provisional.empty()) {
    const int i = CommandNumber(Pick(provisional));
    planned_.push_back([this, i] { return Complete(i); });
  } else if (draw < 91 && !completed.empty()) {
    const int i = CommandNumber(Pick(completed));
    const bool same = Chance(50);
    planned_.push_back([this, i, same] { return CompleteAgain(i, same); });
  } else if (draw < 92 && !completed.empty()) {
    const int i = CommandNumber(Pick(completed));
    planned_.push_back([this, i] { return Claim(i); });
  } else if (draw < 97) {
    planned_.push_back([this] { return Report(); });
  } else if (draw < 99) {
    planned_.push_back([this] { return ReadBack(); });
  } else {
    planned_.push_back([this] { return Restart(); });
  }
}

Call Campaign::Open() {
  return {"opening the store",
          [this]() -> Status {
            auto opened = OpenOutbox(dir_, 0, Clock());
            if (!opened) return Fail(opened.error());
            outbox_ = std::move(*opened);
            return Ok();
          },
          {[now = now_](Image& m) { model::Open(m, now); }}};
}

Call Campaign::Put(const Observation& o) {
  return {"a store", [this, o] { return outbox_->Put(kBg, o); }, {[o](Image& m) { model::Store(m, o); }}};
}

Call Campaign::CheckPending(int n, std::vector<Observation> want) {
  return {"reading a batch", [this, n, want]() -> Status {
            SC_ASSIGN_OR_RETURN(std::vector<Observation> got, outbox_->Pending(kBg, n));
            if (json::Encode(BatchRequest{got}) != json::Encode(BatchRequest{want}))
              return Fail(fmt::format("pending({}) gave {} records, the model {}", n, got.size(), want.size()));
            return Ok();
          }};
}

Call Campaign::CheckRetained(std::vector<Observation> want) {
  return {"reading retained records", [this, want]() -> Status {
            SC_ASSIGN_OR_RETURN(std::vector<Observation> got, outbox_->RejectedAfter(kBg, 0, kMaxRetainedPage));
            if (json::Encode(BatchRequest{got}) != json::Encode(BatchRequest{want}))
              return Fail(fmt::format("retained records: {} listed, the model {}", got.size(), want.size()));
            return Ok();
          }};
}

Call Campaign::Book(std::vector<Observation> batch) {
  if (batch.empty()) return {"no upload", [] { return Ok(); }};
  return {"an upload's bookkeeping", [this, batch] { return outbox_->uploadStatistics(kBg, batch, false, false); },
          {[batch](Image& m) { model::BookUpload(m, batch); }}};
}

Call Campaign::BookFailure() {
  return {"a failed upload's bookkeeping", [this] { return outbox_->uploadStatistics(kBg, {}, true, true); },
          {[](Image& m) { ++m.site.UploadFailures; }}};
}

Call Campaign::Acknowledge(std::vector<Observation> sent) {
  if (sent.empty()) return {"no acknowledgement", [] { return Ok(); }};
  return {"an acknowledgement", [this, sent] { return outbox_->Acknowledge(kBg, sent, AcceptAll(sent)); },
          {[sent](Image& m) { model::Acknowledge(m, sent); }}};
}

Call Campaign::Quarantine(std::vector<Observation> refused) {
  const std::string text = fmt::format("central server returned HTTP 400: refusal {}", rng_() % 1000);
  return {"a refused record retained", [this, refused, text] { return outbox_->Quarantine(kBg, refused, text); },
          {[refused, text](Image& m) { model::Retain(m, refused, text); }}};
}

Call Campaign::Release() {
  return {"the operator's release", [this] { return outbox_->RetryQuarantine(kBg); }, {model::Release}};
}

Call Campaign::SkipDeadlines() {
  const std::string collector = kCollectors[rng_() % kCollectors.size()];
  const uint64_t n = 1 + rng_() % 5;
  return {"skipped deadlines", [this, collector, n] { return outbox_->skippedStatistics(kBg, collector, n); },
          {[collector, n](Image& m) { model::Count(m, collector, [n](CollectorCounters& c) { c.SkippedDeadlines += n; }); }}};
}

Call Campaign::SaveState() {
  const std::string key = kStateKeys[rng_() % kStateKeys.size()];
  const std::string value = fmt::format("revision {} ", rng_() % 100000) + std::string(rng_() % 3000, 'v');
  return {"a state record", [this, key, value] { return outbox_->Save(kBg, key, value); },
          {[key, value](Image& m) { m.state[key] = value; }}};
}

Call Campaign::SaveDelivery(int i) {
  const bridge::AgentDelivery d = DeliveryOf(i);
  const bool fresh = !model_.deliveries.contains(d.Permit.ID);
  Call call{"a delivery", [this, d, fresh]() -> Status {
              SC_ASSIGN_OR_RETURN(bool inserted, outbox_->SaveIssuedDelivery(kBg, d));
              if (inserted != fresh) return Fail(fmt::format("delivery saved: {}, expected {}", inserted, fresh));
              return Ok();
            }};
  if (fresh) call.changes.push_back([d](Image& m) { m.deliveries[d.Permit.ID] = {json::Encode(d), false}; });
  return call;
}

Call Campaign::Claim(int i) {
  const CommandPermit permit = DeliveryOf(i).Permit;
  const CommandReceipt claim{permit.ID, std::string(kLocalDispatchClaimed.status),
                             std::string(kLocalDispatchClaimed.code), now_, Time()};
  const bool fresh = !model_.attempts.contains(permit.ID);
  Call call{"a command claim", [this, permit, claim, fresh]() -> Status {
              SC_ASSIGN_OR_RETURN(bool inserted, outbox_->ClaimCommand(kBg, permit, claim));
              if (inserted != fresh) return Fail(fmt::format("claim inserted: {}, expected {}", inserted, fresh));
              return Ok();
            }};
  if (fresh)
    call.changes.push_back(
        [id = permit.ID, text = permit.SigningBytes(), r = json::Encode(claim)](Image& m) { m.attempts[id] = {text, r}; });
  return call;
}

Call Campaign::Complete(int i) {
  const std::string id = CommandID(i);
  auto receipt = ReceiptOf(model_, id);
  if (!receipt || !receipt->CompletedAt.IsZero()) return {"no outcome to save", [] { return Ok(); }};
  const ReceiptOutcome outcome = kOutcomes[rng_() % kOutcomes.size()];
  receipt->Status = outcome.status;
  receipt->Code = outcome.code;
  receipt->CompletedAt = now_;
  return {"a command's outcome", [this, r = *receipt] { return outbox_->SaveCommandReceipt(kBg, r); },
          {[id, r = json::Encode(*receipt)](Image& m) { m.attempts[id].second = r; }}};
}

Call Campaign::CompleteAgain(int i, bool same) {
  auto receipt = ReceiptOf(model_, CommandID(i));
  if (!same) receipt->CompletedAt = receipt->CompletedAt.Add(1ms);
  Call call{"a command's outcome again", [this, r = *receipt] { return outbox_->SaveCommandReceipt(kBg, r); }};
  if (!same) call.error = std::string(kImmutable);
  return call;
}

// The receipts of the unreported deliveries, one transaction per change:
// a late claim and its settlement for a delivery whose lease ran out with
// no outcome, then the report to the bridge and its mark. The bridge
// refuses one report now and then, which ends the call.
Call Campaign::Report() {
  const std::optional<size_t> refuseAt = Chance(30) ? std::optional<size_t>(rng_() % 4) : std::nullopt;
  std::vector<Change> changes;
  std::vector<bridge::DispatchReceipt> expected;
  bool refused = false;
  for (const auto& [id, d] : model_.deliveries) {
    if (d.second) continue;
    const bridge::AgentDelivery delivery = DeliveryOf(CommandNumber(id));
    auto receipt = ReceiptOf(model_, id);
    if (!receipt || receipt->CompletedAt.IsZero()) {
      if (now_.Before(delivery.LeaseEnd().Add(5s))) continue;
      if (!receipt) {
        receipt = CommandReceipt{id, std::string(kLocalDispatchClaimed.status),
                                 std::string(kLocalDispatchClaimed.code), delivery.Lease.IssuedAt, Time()};
        changes.push_back([id, text = delivery.Permit.SigningBytes(), r = json::Encode(*receipt)](Image& m) {
          m.attempts[id] = {text, r};
        });
      }
      receipt->CompletedAt = now_;
      changes.push_back([id, r = json::Encode(*receipt)](Image& m) { m.attempts[id].second = r; });
    }
    expected.push_back({delivery.Lease, *receipt});
    if (refuseAt && expected.size() == *refuseAt + 1) {
      refused = true;
      break;
    }
    changes.push_back([id](Image& m) { m.deliveries[id].second = true; });
    if (expected.size() == kReportBatch) break;  // the rest wait for the next call
  }
  Call call{"reporting receipts",
            [this, expected, refuseAt]() -> Status {
              size_t calls = 0;
              Status result = outbox_->ReportControlReceipts(
                  kBg, MakePermit(kStart).SourceID, [&](const Context&, const bridge::DispatchReceipt& r) -> Status {
                    const size_t at = calls++;
                    if (at >= expected.size() || !(r == expected[at]))
                      ADD_FAILURE() << "report " << at << " is not the model's: " << json::Encode(r.Receipt);
                    // Whatever the bridge was once given for a command, it
                    // is given again each time.
                    const std::string given = json::Encode(r.Receipt);
                    auto [it, first] = reported_.try_emplace(r.Receipt.ID, given);
                    if (!first && it->second != given)
                      ADD_FAILURE() << "the bridge was given " << it->second << " and now " << given;
                    if (refuseAt && at == *refuseAt) return Fail(std::string(kReportUnavailable));
                    return Ok();
                  });
              if (result && calls != expected.size())
                ADD_FAILURE() << calls << " reports, the model " << expected.size();
              return result;
            },
            std::move(changes)};
  if (refused) call.error = std::string(kReportUnavailable);
  return call;
}

// Everything read back while the store runs, through its kept copies.
Call Campaign::ReadBack() {
  return {"reading everything back", [this]() -> Status {
            const std::string found = Text(Describe(*outbox_));
            const std::string want = Expected(model_);
            if (found != want) return Fail("the running store differs from the model:\n" + Explain(found, want));
            return Ok();
          }};
}

Call Campaign::Restart() {
  planned_.push_front([this] { return Open(); });
  return {"closing the store", [this] {
            Status closed = outbox_->Close();
            outbox_.reset();
            return closed;
          }};
}

int EnvNumber(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<int>(std::strtoll(text, nullptr, 10)) : static_cast<int>(fallback);
}

}  // namespace

std::string DescribeStore(const std::string& dir, const Time& now) {
  auto outbox = OpenOutbox(dir, 0, [now] { return now; });
  if (!outbox) return "problem: the store does not open: " + outbox.error().text() + "\n";
  std::string text = Text(Describe(**outbox));
  if (Status closed = (*outbox)->Close(); !closed) text += "problem: close: " + closed.error().text() + "\n";
  return text;
}

namespace {

TEST(PowerCutCampaignTest, HundredsOfCutsAtRandomPointsLoseNothingReportedDone) {
  const int cuts = EnvNumber("SC_POWER_CUTS", DefaultPowerCuts());
  const uint64_t seed = static_cast<uint64_t>(EnvNumber("SC_POWER_CUT_SEED", 20251218));
  const int only = EnvNumber("SC_POWER_CUT_EPISODE", -1);
  auto vfs = InstallPowerCutVfs();
  ASSERT_TRUE(vfs);
  Figures figures;
  Campaign campaign(*vfs, seed, FreshProcessDescriber(), figures);
  const auto started = std::chrono::steady_clock::now();
  if (only >= 0) {
    ASSERT_TRUE(campaign.Episode(static_cast<uint64_t>(only), 1000));
  } else {
    for (uint64_t e = 0; figures.cuts < cuts; ++e) ASSERT_TRUE(campaign.Episode(e, cuts - figures.cuts));
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::string report = fmt::format(
      "power cuts: {} ({} {}, {} {}, {} {}) in {:.1f} s, seed {}\n"
      "  reopened in a fresh process: {}; cut again while reopening: {}; hot journals left: {}\n"
      "  calls reported done: {}; records checked after the cuts: {}\n  interrupted:",
      figures.cuts, figures.byLoss[0], kLossNames[0], figures.byLoss[1], kLossNames[1], figures.byLoss[2],
      kLossNames[2], seconds, seed, figures.freshProcesses, figures.cutDuringReopen, figures.hotJournals,
      figures.calls, figures.recordsChecked);
  for (const auto& [name, n] : figures.interrupted) report += fmt::format(" {} {},", name, n);
  report += "\n  the interrupted call found:";
  for (const auto& [name, n] : figures.outcome) report += fmt::format(" {} {},", name, n);
  report += "\n  worst case: " + figures.worst + "\n";
  std::fputs(report.c_str(), stdout);
  RecordProperty("cuts", figures.cuts);
  RecordProperty("records_checked", static_cast<int>(figures.recordsChecked));
  EXPECT_GE(figures.cuts, only >= 0 ? 1 : cuts);
  for (int n : figures.byLoss) EXPECT_GT(n, 0) << "every kind of loss is taken";
}

}  // namespace
}  // namespace sc::testing
