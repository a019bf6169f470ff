#pragma once
// The configuration changes from telemetry (route events, performance samples)
// that wait for their document save, shared by the telemetry writer and the
// user commands of the store.
//
// Submitting only queues (one short mutex, no database work, never a wait for
// room), so a gateway I/O thread may submit. Whoever holds the pending
// document next applies the queued changes to one pending copy of the
// configuration in submission order: the writer's document thread, which
// stores that copy at most every few hundred milliseconds, or a user command,
// whose save starts from the pending copy. Either way each change is applied
// once and stored once: a change is settled when the document holding it is
// stored (its waiter gets ok) or when it failed (its waiter gets the error).
//
// Lock order: the configuration write lock (ConfigLock), then the pending
// document (Hold), then the queue's own mutex. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/records/request_log.h"
#include "config/store/config_lock.h"
#include "config/store/sample_changes.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

class PendingChanges {
  struct Queued;  // a submitted change

 public:
  using Change = TelemetrySink::Change;
  using Done = TelemetrySink::Done;

  // An outcome to hand to a waiter once no lock is held (deliver()). Every
  // settled change has one, with or without a waiter.
  struct Report {
    std::uint64_t seq = 0;  // the change's place in submission order, from 1
    Done done;
    Status outcome;
  };
  // Taken from a Hold in the order the changes settled; deliver() runs them in
  // that order whichever thread delivers first.
  struct Reports {
    std::vector<Report> items;
    std::uint64_t ticket = 0;  // its place in that order, from 1; 0: none given
  };

  PendingChanges() = default;
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  // Queues `change`; returns at once. `done` (may be empty) gets the outcome.
  void submit(Change change, Done done);
  // Queues a routing event (add_route_event), which no one waits for. The
  // events queued together are put in place in one step, after the changes
  // queued with them (which must not touch `events`; see TelemetrySink).
  void submit_route_event(RouteEvent event);
  // Queues a performance sample (TelemetrySink::submit_sample): a change of
  // its own kind, with no function to build per sample.
  void submit_sample(std::string model_id, Sample sample, std::shared_ptr<const SampleCondition> condition, Done done);

  // Changes ever submitted, and how many of the first ones are settled
  // (stored or failed, their waiters run). A later change that settles early
  // (one that failed) does not count before every earlier one has settled.
  std::uint64_t submitted() const;
  std::uint64_t settled() const;
  // Blocks until settled() >= target: every change up to the target was
  // stored or failed and its waiter has run.
  void wait_settled(std::uint64_t target);

  // Runs each report's waiter with its outcome (a waiter's exception is
  // dropped), then marks the changes settled. Call with no lock held. Reports
  // taken later than some not yet delivered wait for them: they are run by the
  // thread that delivers the earlier ones (after the call), so waiters always
  // see the order in which their changes settled and no deliverer waits.
  void deliver(Reports reports);
  // True while some submitted change is queued or applied but not stored.
  bool unsettled() const { return settled() < submitted(); }

  // The exclusive use of the pending document. Reports gathered while held
  // are for the holder to deliver after it has released its locks.
  class Hold {
   public:
    Hold(Hold&&) = default;
    Hold& operator=(Hold&&) = default;

    // Applies every queued change in submission order to the pending
    // document, which starts as a copy of `installed`'s configuration when
    // there is none. A change that fails or throws is left out (its waiter
    // gets the error): the document is rebuilt from its start with the
    // changes that succeeded, which therefore must not consume what they
    // captured. requires: no change is installed while the document is
    // pending except through settle_stored().
    void apply_queued(const ConfigLock& installed);
    // The same, except that routing events wait aside (up to the number the
    // document keeps) for the next apply_queued, which puts them in together:
    // most are pushed out by later ones before a save and never move into
    // the document. The document is then not yet the one to store.
    void fold_queued(const ConfigLock& installed);

    bool has_document() const { return owner_->document_.has_value(); }
    // requires: has_document()
    const AppConfig& document() const { return *owner_->document_; }

    // The pending document (or a command's copy of it) was stored and is
    // being installed: every change applied to it is settled ok, and the next
    // change starts from the installed configuration. Returns the document
    // itself for the caller to install (empty when there is none).
    std::optional<AppConfig> settle_stored();
    // The document cannot be stored: every change applied to it gets
    // `error`, and the next change starts from the installed configuration.
    void settle_failed(const Error& error);

    Reports take_reports();

    // Storage for the next document to reuse (a retired configuration whose
    // value no longer matters): it starts as a copy of the installed one
    // assigned into these buffers, not allocated anew.
    void recycle(std::optional<AppConfig> storage);

   private:
    friend class PendingChanges;
    explicit Hold(PendingChanges& owner, std::unique_lock<std::mutex> lock) : owner_(&owner), lock_(std::move(lock)) {}
    void apply(const ConfigLock& installed, bool events_now);
    void rebuild(const ConfigLock& installed);
    // Puts the routing events waiting aside into the document.
    void put_waiting_events();
    // Runs the change of `item` (not a routing event) on the document.
    Status run(const Queued& item);
    // Moves `item`, applied to the document, to the replayed changes.
    void keep_for_replay(Queued item);

    PendingChanges* owner_;
    std::unique_lock<std::mutex> lock_;
    Reports reports_;
  };

  // Waits while another holder works (a user command holds it for its save).
  Hold hold();
  // None when another holder works.
  std::optional<Hold> try_hold();

 private:
  struct QueuedSample {
    std::string model_id;
    Sample sample;
    std::shared_ptr<const SampleCondition> condition;  // may be null
  };
  struct Queued {
    std::uint64_t seq = 0;
    Done done;
    std::variant<Change, RouteEvent, QueuedSample> what;
  };
  struct Waiting {
    std::uint64_t seq = 0;
    Done done;
  };

  // Replayed changes kept to rebuild the document after a failed change are
  // folded into a copy after this many, which bounds their memory.
  static constexpr std::size_t kReplayLimit = 1024;

  mutable std::mutex queue_mu_;
  // Guarded by queue_mu_. Swapped with applying_ (empty, its storage kept),
  // so that neither allocates per change.
  std::vector<Queued> queue_;
  std::uint64_t submitted_ = 0;  // guarded by queue_mu_

  // Runs the waiters of `reports` and marks their changes settled.
  void run_reports(Reports& reports);

  std::uint64_t tickets_ = 0;  // guarded by document_mu_; Reports taken with items

  std::mutex outbox_mu_;
  std::map<std::uint64_t, Reports> outbox_;  // guarded by outbox_mu_; by ticket
  std::uint64_t delivered_ = 0;              // guarded by outbox_mu_; tickets run
  bool delivering_ = false;                  // guarded by outbox_mu_

  mutable std::mutex settled_mu_;
  std::condition_variable settled_cv_;
  std::uint64_t settled_ = 0;              // guarded by settled_mu_; changes 1..settled_ settled
  std::set<std::uint64_t> settled_ahead_;  // guarded by settled_mu_; settled past a gap

  std::mutex document_mu_;             // held by a Hold
  std::optional<AppConfig> document_;  // guarded by document_mu_
  std::optional<AppConfig> spare_;     // guarded by document_mu_; storage for the next document_
  std::vector<Queued> applying_;       // guarded by document_mu_; what apply_queued took
  // Guarded by document_mu_; the document before replay_ when replay_based_
  // (its storage is kept for the next one otherwise).
  std::optional<AppConfig> replay_base_;
  bool replay_based_ = false;
  SampleAdder samples_;  // guarded by document_mu_; for document_
  // Guarded by document_mu_; routing events applied but not yet in document_
  // (oldest first), and their changes.
  std::vector<RouteEvent> waiting_events_;
  std::vector<std::uint64_t> waiting_event_seqs_;
  std::vector<Queued> replay_;    // guarded by document_mu_; applied since the base
  std::vector<Waiting> waiting_;  // guarded by document_mu_; the base's changes
};

}  // namespace velmora::config
