#include "gateway/body/logged_body.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/usage/usage_tracker.h"
#include "http/header_text.h"
#include "http/http_types.h"
#include "routing/performance/performance_samples.h"

namespace velmora::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRequestIdHeader = "x-velmora-request-id";

void print_failure(const char* what, const Status& status) {
  if (status.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, status.error().full_message().c_str());
}

// What every sink completion of a log does first.
void report_log_outcome(const Status& status) {
  // A row whose wait ended early is still queued, not lost; the sink reports
  // it if it is lost later.
  if (!config::row_still_queued(status)) print_failure("Could not persist request log", status);
}

// persist_request_record with `sink_done` handed to the sink as it is: it
// reports the outcome itself, so no second callback is wrapped around it.
void submit_request_record(const RequestLogGuard& guard, config::TelemetrySink::Done sink_done);

// The completions of one execution context still held by the sink. The sink may
// answer after the context is gone (a forced stop while a write is slow), so a
// completion never owns the awaiting handler or its executor itself: they stay
// here, and the context's shutdown destroys them while it is still whole.
struct PendingCompletions {
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<void>> entries;  // guarded by mu
};

class PendingCompletionService final : public asio::execution_context::service {
 public:
  using key_type = PendingCompletionService;
  static inline asio::execution_context::id id;

  explicit PendingCompletionService(asio::execution_context& context)
      : asio::execution_context::service(context), pending(std::make_shared<PendingCompletions>()) {}

  const std::shared_ptr<PendingCompletions> pending;

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::shared_ptr<void>> doomed;
    {
      std::lock_guard lock(pending->mu);
      doomed.swap(pending->entries);
    }
  }
};

// Hands the record to the sink and resumes the awaiting coroutine on its own
// executor once the sink reports the row stored. The work guard keeps that
// executor's context running while the sink holds the completion.
asio::awaitable<void> persist_and_wait(const RequestLogGuard& guard) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&guard](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto executor = asio::get_associated_executor(handler);
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        std::shared_ptr<PendingCompletions> registry = asio::use_service<PendingCompletionService>(context).pending;
        std::uint64_t id = 0;
        {
          std::lock_guard lock(registry->mu);
          id = registry->next_id++;
          // Made and, once resumed, released on this I/O thread: its block
          // comes from the thread's cache of small blocks.
          registry->entries.emplace(
              id, std::allocate_shared<Pending>(asio::recycling_allocator<Pending>(),
                                                Pending{std::move(handler), asio::make_work_guard(executor)}));
        }
        submit_request_record(guard, [registry, id](const Status& status) {
          report_log_outcome(status);
          // Under the registry's lock, so the context's shutdown either comes
          // first (nothing is left to resume) or finds the completion posted.
          std::lock_guard lock(registry->mu);
          auto it = registry->entries.find(id);
          if (it == registry->entries.end()) return;
          auto pending = std::static_pointer_cast<Pending>(std::move(it->second));
          registry->entries.erase(it);
          auto ex = pending->work.get_executor();
          asio::post(ex, [pending]() mutable {
            pending->work.reset();
            std::move(pending->handler)();
          });
        });
      },
      asio::use_awaitable);
}

class LoggedBody final : public ResponseBody {
 public:
  LoggedBody(BodyPtr inner, RequestLogGuard guard) : inner_(std::move(inner)), guard_(std::move(guard)) {}

  ~LoggedBody() override {
    // Dropped before its end: the row is written as not completed, without waiting.
    if (!released_) persist_request_record(guard_);
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (released_) co_return std::optional<std::string>();
    if (inner_) {
      Result<std::optional<std::string>> item = co_await inner_->next();
      if (!item.ok()) {
        // A cancelled wait is the client going away, which the drop records.
        if (item.error().kind != ErrorKind::cancelled) guard_.record->set_error("Response transfer failed");
        co_return item;
      }
      if (item->has_value()) co_return item;
    }
    guard_.completed = true;
    released_ = true;
    inner_.reset();
    co_await persist_and_wait(guard_);
    co_return std::optional<std::string>();
  }

  // The end's wait for the row is local work, not the upstream.
  bool next_is_buffered() const override { return released_ || !inner_ || inner_->next_is_buffered(); }

 private:
  BodyPtr inner_;
  RequestLogGuard guard_;
  bool released_ = false;
};

void submit_request_record(const RequestLogGuard& guard, config::TelemetrySink::Done sink_done) {
  // Taken straight into place: a log of 31 members costs a move and a
  // destruction more when assigned.
  config::RequestLog log = guard.record->take_log(guard.completed);
  if (!guard.sink) {
    sink_done(ok_status());
    return;
  }
  routing::submit_performance_sample(*guard.sink, log, /*probe=*/false);
  guard.sink->submit_log(std::move(log), std::move(sink_done));
}

}  // namespace

void persist_request_record(const RequestLogGuard& guard, config::TelemetrySink::Done log_stored) {
  if (!log_stored) {
    submit_request_record(guard, [](Status status) { report_log_outcome(status); });
    return;
  }
  submit_request_record(guard, [done = std::move(log_stored)](Status status) {
    report_log_outcome(status);
    done(status);
  });
}

BodyPtr logged_response_body(BodyPtr inner, RequestLogGuard guard) {
  return std::make_unique<LoggedBody>(std::move(inner), std::move(guard));
}

void abandon_gateway_response(RecordHandle record, std::shared_ptr<config::TelemetrySink> sink) {
  record->update([](RecordState& s) {
    s.log.status_code = 0;
    s.log.error = std::string(config::kClientDisconnectedError);
  });
  persist_request_record(RequestLogGuard{std::move(sink), std::move(record), false});
}

Response finish_gateway_response(Response response, RecordHandle record, std::shared_ptr<config::TelemetrySink> sink) {
  std::string id = record->update([status = response.status](RecordState& s) {
    s.log.status_code = status;
    return s.log.id;
  });
  std::erase_if(response.headers,
                [](const http::Header& h) { return http::header_name_equals(h.name, kRequestIdHeader); });
  if (http::is_readable_header_text(id)) response.headers.push_back({std::string(kRequestIdHeader), std::move(id)});
  response.body =
      logged_response_body(std::move(response.body), RequestLogGuard{std::move(sink), std::move(record), false});
  return response;
}

}  // namespace velmora::gateway
