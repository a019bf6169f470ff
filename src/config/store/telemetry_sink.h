#pragma once
// Where per-request telemetry goes: route events and performance samples (changes
// to the configuration document) and request-log rows. The store's group-commit
// writer implements it; tests fake it.
//
// Submitting never does database work on the caller's thread and never waits
// for room, so a gateway I/O thread may submit. `done`, when given, runs
// exactly once with the outcome, on a thread of the sink (or of a user command
// whose save stored the change): keep it short and never block in it (post to
// an executor to resume a coroutine). A log row's `done` may come before the
// row is stored: with an error of kind timeout when the database stayed busy
// for the sink's wait bound (about a second); the row stays queued and is
// stored later (row_still_queued tells that early end from a failure; a row
// lost after it is reported by the sink itself).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/records/request_log.h"

namespace velmora::config {

inline constexpr std::string_view kRowStillQueued =
    "the database is busy; the row is still queued and will be stored later";

// The early end of a log row's wait: not a failure to store the row.
inline Error row_still_queued_error() {
  return Error(std::string(kRowStillQueued), ErrorKind::timeout);
}

// True for row_still_queued_error() only; a busy database given up on (at
// stop) is a timeout too, but its row is lost.
inline bool row_still_queued(const Status& status) {
  return !status.ok() && status.error().kind == ErrorKind::timeout && status.error().message == kRowStillQueued &&
         !status.error().cause;
}

// A condition on a performance sample, asked inside its change, on the
// writer's thread under the store's write lock, right before the sample would
// be added (again each time the writer reruns the change): false leaves the
// sample out and its waiter gets `unwanted`. The writer may apply a change long
// after it was submitted, so a condition checked only at submission would not
// hold then. It must not take the configuration lock nor wait.
struct SampleCondition {
  std::function<bool()> still_wanted;
  Error unwanted{"sample no longer wanted"};
};

// True without a condition or a still_wanted to ask.
inline bool sample_still_wanted(const SampleCondition* condition) {
  return condition == nullptr || !condition->still_wanted || condition->still_wanted();
}

class TelemetrySink {
 public:
  using Done = std::function<void(Status)>;
  // A change to a copy of the configuration. Changes run in submission order
  // on one pending copy, which is stored later (a route event or a sample
  // waits for no one); a change that returns an error is left out of the copy
  // (its waiter gets that error) and the rest go on. To leave it out, the copy
  // is rebuilt and the earlier changes run again, so a change must not consume
  // what it captured.
  using Change = std::function<Status(AppConfig&)>;

  virtual ~TelemetrySink() = default;

  virtual void submit_change(Change change, Done done = {}) = 0;
  // Stored as save_request_log stores it: INSERT OR REPLACE by id.
  virtual void submit_log(RequestLog log, Done done = {}) = 0;
  // Puts `event` at the front of the routing events (add_route_event of
  // route_events.h); fire and forget. Events keep their submission order
  // among themselves; a sink may put the events queued together in place in
  // one step after the other changes queued with them, so a change submitted
  // with submit_change must neither read nor change `events`. The default
  // submits it as a change.
  virtual void submit_route_event(RouteEvent event);
  // Adds `sample` to the samples of `model_id` (add_performance_sample of
  // config_changes.h) unless `condition` (may be null) says it is no longer
  // wanted; `done` as for submit_change. The default submits it as a change.
  virtual void submit_sample(std::string model_id, Sample sample, std::shared_ptr<const SampleCondition> condition,
                             Done done = {});
};

}  // namespace velmora::config
