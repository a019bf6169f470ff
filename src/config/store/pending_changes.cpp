/*
 * Collects configuration changes from several threads, applies them to one pending copy of the
 * configuration and reports each outcome. Submitting numbers a change and queues it; a Hold swaps
 * the queue out, runs the changes on the copy and keeps them for replay in case a later one fails.
 * Settling turns the applied changes into reports, which must get their ticket while the document
 * is still held and be delivered after the locks are released. The settled counter moves only over
 * an unbroken run of numbers, and wait_settled relies on that.
 */
#include "config/store/pending_changes.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr/core.hpp>

#include "config/store/route_events.h"

namespace velmora::config {

namespace {

// Turns an exception into an error, so a change that throws takes the same path as one that fails:
// it is reported and the document is rebuilt.
template <class Run>
Status run_change(const Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return make_error(std::string("configuration change failed: ") + e.what());
  } catch (...) {
    return make_error("configuration change failed: unknown exception");
  }
}

// `to` = `from`, reusing `to`'s storage. The samples are assigned model by
// model: a map's own assignment builds each value anew.
void assign_samples(std::map<std::string, std::vector<Sample>>& to,
                    const std::map<std::string, std::vector<Sample>>& from) {
  // Both maps are sorted by id, so one pass merges them. With a, c in `to` and b, c in `from`: a
  // is erased, b is inserted before c, and c's vector is assigned in place.
  auto at = to.begin();
  for (const auto& [id, samples] : from) {
    while (at != to.end() && at->first < id) at = to.erase(at);
    if (at != to.end() && at->first == id) {
      at->second = samples;
      ++at;
    } else {
      to.emplace_hint(at, id, samples);
    }
  }
  // Drops the ids past the last one in `from`; an empty `from` clears the map.
  to.erase(at, to.end());
}

void assign_reusing(AppConfig& to, const AppConfig& from) {
  // Walks the members of AppConfig by index through Boost.PFR, so a member added to the struct is
  // copied without a change here.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [](auto& to_member, const auto& from_member) {
      if constexpr (std::is_same_v<std::decay_t<decltype(to_member)>, std::map<std::string, std::vector<Sample>>>) {
        assign_samples(to_member, from_member);
      } else {
        to_member = from_member;
      }
    };
    (one(boost::pfr::get<I>(to), boost::pfr::get<I>(from)), ...);
  }
  (std::make_index_sequence<boost::pfr::tuple_size_v<AppConfig>>{});
}

}  // namespace

void PendingChanges::submit(Change change, Done done) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  // Numbered under the same lock as the push, so the order in queue_ is the order of the numbers.
  ++submitted_;
  queue_.push_back(Queued{submitted_, std::move(done), std::move(change)});
}

void PendingChanges::submit_route_event(RouteEvent event) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  ++submitted_;
  // There is no waiter, but the event still takes a number, so wait_settled covers it too.
  queue_.push_back(Queued{submitted_, {}, std::move(event)});
}

void PendingChanges::submit_sample(std::string model_id, Sample sample,
                                   std::shared_ptr<const SampleCondition> condition, Done done) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  ++submitted_;
  queue_.push_back(
      Queued{submitted_, std::move(done), QueuedSample{std::move(model_id), std::move(sample), std::move(condition)}});
}

std::uint64_t PendingChanges::submitted() const {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return submitted_;
}

std::uint64_t PendingChanges::settled() const {
  std::lock_guard<std::mutex> lock(settled_mu_);
  return settled_;
}

void PendingChanges::wait_settled(std::uint64_t target) {
  std::unique_lock<std::mutex> lock(settled_mu_);
  settled_cv_.wait(lock, [&] { return settled_ >= target; });
}

void PendingChanges::deliver(Reports reports) {
  if (reports.items.empty()) return;
  if (reports.ticket == 0) {
    run_reports(reports);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(outbox_mu_);
    outbox_.emplace(reports.ticket, std::move(reports));
    if (delivering_) return;  // the thread delivering runs them
    delivering_ = true;
  }
  for (;;) {
    Reports next;
    {
      std::lock_guard<std::mutex> lock(outbox_mu_);
      // If ticket 2 arrives while delivered_ is 0, it stays in the outbox and its thread returns;
      // the thread bringing ticket 1 runs 1 and then finds 2 here.
      auto first = outbox_.begin();
      // An earlier ticket still on its way: its deliverer runs what waits here.
      if (first == outbox_.end() || first->first != delivered_ + 1) {
        // Cleared under the lock that found nothing to run, so a thread adding reports later sees
        // false and delivers them itself. Cleared after unlocking, those reports could be left
        // lying.
        delivering_ = false;
        return;
      }
      next = std::move(first->second);
      outbox_.erase(first);
      ++delivered_;
    }
    run_reports(next);
  }
}

void PendingChanges::run_reports(Reports& reports) {
  for (Report& report : reports.items) {
    if (!report.done) continue;
    try {
      report.done(std::move(report.outcome));
    } catch (...) {
      // A waiter's own fault must not end the thread that reports to it.
    }
  }
  if (reports.items.empty()) return;
  // In order, most extend the settled run at once and only those past a gap
  // are remembered (a save reports its changes by kind, not in order).
  std::vector<std::uint64_t> seqs;
  seqs.reserve(reports.items.size());
  for (const Report& report : reports.items) seqs.push_back(report.seq);
  std::sort(seqs.begin(), seqs.end());
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    // With settled_ at 3, a failed change 5 is set aside; when 4 arrives, settled_ becomes 4 and
    // the inner loop takes 5 out of the set and ends at 5.
    for (std::uint64_t seq : seqs) {
      if (seq == settled_ + 1) {
        ++settled_;
      } else if (seq > settled_) {
        settled_ahead_.insert(seq);
      }
      while (!settled_ahead_.empty() && *settled_ahead_.begin() == settled_ + 1) {
        settled_ahead_.erase(settled_ahead_.begin());
        ++settled_;
      }
    }
  }
  // Wakes all waiters, since each may wait for a different target.
  settled_cv_.notify_all();
}

PendingChanges::Reports PendingChanges::Hold::take_reports() {
  Reports taken = std::exchange(reports_, Reports{});
  // Empty reports get no ticket: deliver() drops them, and a ticket that never arrives would hold
  // back every later one.
  if (!taken.items.empty()) taken.ticket = ++owner_->tickets_;
  return taken;
}

PendingChanges::Hold PendingChanges::hold() {
  return Hold(*this, std::unique_lock<std::mutex>(document_mu_));
}

std::optional<PendingChanges::Hold> PendingChanges::try_hold() {
  std::unique_lock<std::mutex> lock(document_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Hold(*this, std::move(lock));
}

void PendingChanges::Hold::apply_queued(const ConfigLock& installed) {
  apply(installed, /*events_now=*/true);
}

void PendingChanges::Hold::fold_queued(const ConfigLock& installed) {
  apply(installed, /*events_now=*/false);
}

void PendingChanges::Hold::apply(const ConfigLock& installed, bool events_now) {
  PendingChanges& p = *owner_;
  std::vector<Queued>& queued = p.applying_;
  {
    std::lock_guard<std::mutex> lock(p.queue_mu_);
    // The queue is locked for the swap alone, so submitters do not wait while the changes run.
    queued.swap(p.queue_);
  }
  // Events set aside by an earlier fold are reason enough to go on, even when nothing new was
  // queued.
  if (queued.empty() && p.waiting_events_.empty()) return;
  if (!p.document_) {
    if (p.spare_) {
      assign_reusing(*p.spare_, *installed.snapshot());
      p.document_ = std::move(p.spare_);
      // Moving from an optional leaves it engaged, so it is reset by hand; otherwise the emptied
      // value would pass for a spare.
      p.spare_.reset();
    } else {
      p.document_.emplace(*installed.snapshot());
    }
    p.samples_.forget();
    p.replay_based_ = false;
    p.replay_.clear();
  }
  // Routing events go in after the other changes, all in one step: one at a
  // time, each would move the whole list of kept events. No other change
  // touches them, so they are never replayed: a rebuilt document keeps its
  // list.
  for (Queued& item : queued) {
    if (RouteEvent* event = std::get_if<RouteEvent>(&item.what)) {
      p.waiting_events_.push_back(std::move(*event));
      p.waiting_event_seqs_.push_back(item.seq);
      continue;
    }
    Status changed = run(item);
    if (!changed.ok()) {
      reports_.items.push_back(Report{item.seq, std::move(item.done), std::move(changed)});
      // The failed change may have altered part of the document. Rebuilding before the next change
      // runs keeps that from later ones, and the failed item is left out because it has not joined
      // replay_.
      rebuild(installed);
      continue;
    }
    keep_for_replay(std::move(item));
  }
  queued.clear();
  if (events_now || p.waiting_events_.size() >= kMaxRouteEvents) put_waiting_events();
}

void PendingChanges::Hold::put_waiting_events() {
  PendingChanges& p = *owner_;
  if (p.waiting_events_.empty()) return;
  take_route_events(*p.document_, p.waiting_events_);
  // Only the numbers are kept, with no waiter, so that the events count as settled when the
  // document is.
  for (std::uint64_t seq : p.waiting_event_seqs_) p.waiting_.push_back(Waiting{seq, {}});
  p.waiting_events_.clear();
  p.waiting_event_seqs_.clear();
}

Status PendingChanges::Hold::run(const Queued& item) {
  PendingChanges& p = *owner_;
  if (const QueuedSample* s = std::get_if<QueuedSample>(&item.what)) {
    return run_change([&]() -> Status {
      // Asked again on every replay, so a sample that was applied once can still be dropped during
      // a rebuild.
      if (!sample_still_wanted(s->condition.get())) return s->condition->unwanted;
      p.samples_.add(*p.document_, s->model_id, s->sample);
      return ok_status();
    });
  }
  // Any other change may touch what the sample adder worked out.
  p.samples_.forget();
  return run_change([&] { return std::get<Change>(item.what)(*p.document_); });
}

void PendingChanges::Hold::keep_for_replay(Queued item) {
  PendingChanges& p = *owner_;
  p.replay_.push_back(std::move(item));
  // Once replay_ is full the current document becomes the new base. After 1500 successful changes
  // the base holds 1024 and replay_ the other 476, which are all that a failure has to run again.
  if (p.replay_.size() >= kReplayLimit) {
    // Into the storage of the base before: a fold comes every thousand changes.
    if (p.replay_base_) {
      assign_reusing(*p.replay_base_, *p.document_);
    } else {
      p.replay_base_.emplace(*p.document_);
    }
    p.replay_based_ = true;
    for (Queued& folded : p.replay_) p.waiting_.push_back(Waiting{folded.seq, std::move(folded.done)});
    p.replay_.clear();
  }
}

void PendingChanges::Hold::rebuild(const ConfigLock& installed) {
  PendingChanges& p = *owner_;
  // A change that succeeded once may fail on replay; leave it out too and start again.
  std::vector<RouteEvent> events = std::move(p.document_->events);
  for (bool clean = false; !clean;) {
    p.document_ = p.replay_based_ ? *p.replay_base_ : *installed.snapshot();
    p.samples_.forget();
    clean = true;
    for (auto it = p.replay_.begin(); it != p.replay_.end(); ++it) {
      Status again = run(*it);
      if (!again.ok()) {
        reports_.items.push_back(Report{it->seq, std::move(it->done), std::move(again)});
        // Erasing invalidates the iterator, so the loop is left at once. Each unclean pass
        // shortens replay_ by one, which is why the outer loop ends.
        p.replay_.erase(it);
        clean = false;
        break;
      }
    }
  }
  p.document_->events = std::move(events);
}

void PendingChanges::Hold::recycle(std::optional<AppConfig> storage) {
  // An empty argument leaves a spare kept earlier in place.
  if (storage) owner_->spare_ = std::move(storage);
}

// Events still waiting aside are not reported here: they are not in this document, and stay for
// the next apply_queued.
std::optional<AppConfig> PendingChanges::Hold::settle_stored() {
  PendingChanges& p = *owner_;
  for (Waiting& w : p.waiting_) reports_.items.push_back(Report{w.seq, std::move(w.done), ok_status()});
  for (Queued& item : p.replay_) reports_.items.push_back(Report{item.seq, std::move(item.done), ok_status()});
  p.waiting_.clear();
  p.replay_.clear();
  p.replay_based_ = false;
  std::optional<AppConfig> document = std::move(p.document_);
  p.document_.reset();
  return document;
}

// Changes that failed by themselves are already in reports_ and in neither list below, so no
// waiter gets a second outcome.
void PendingChanges::Hold::settle_failed(const Error& error) {
  PendingChanges& p = *owner_;
  for (Waiting& w : p.waiting_) reports_.items.push_back(Report{w.seq, std::move(w.done), error});
  for (Queued& item : p.replay_) reports_.items.push_back(Report{item.seq, std::move(item.done), error});
  p.waiting_.clear();
  p.replay_.clear();
  p.replay_based_ = false;
  p.document_.reset();
}

}  // namespace velmora::config
