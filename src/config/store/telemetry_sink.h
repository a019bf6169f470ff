#pragma once
// Where per-request telemetry goes: route events and performance samples (changes
// to the configuration document) and request-log rows. The store's group-commit
// writer implements it; tests fake it.
//
// Submitting never does database work on the caller's thread, so a gateway I/O
// thread may submit. `done`, when given, runs exactly once with the outcome, on
// the writer's thread: keep it short and never block in it (post to an
// executor to resume a coroutine).

#include <functional>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/records/request_log.h"

namespace velmora::config {

class TelemetrySink {
 public:
  using Done = std::function<void(Status)>;
  // A change to a copy of the configuration. Changes of one batch run in
  // submission order on one copy; a change that returns an error is left out of
  // the copy (its waiter gets that error) and the rest of the batch goes on. To
  // leave it out, the copy is rebuilt and the batch's earlier changes run
  // again, so a change must not consume what it captured.
  using Change = std::function<Status(AppConfig&)>;

  virtual ~TelemetrySink() = default;

  virtual void submit_change(Change change, Done done = {}) = 0;
  // Stored as save_request_log stores it: INSERT OR REPLACE by id.
  virtual void submit_log(RequestLog log, Done done = {}) = 0;
};

}  // namespace velmora::config
