/*
 * Turns an upstream event stream into the client's format while feeding the parsed events to the
 * usage record. The constructor queues the opening events; next() hands out pending_ first, and
 * otherwise pulls and converts upstream items until some text is queued or the reply ends. acc_
 * carries the translation state from opening to closing, and its finished flag ends the body.
 * Failures other than a cancelled wait go through fail(), which queues a last event instead of
 * returning an error.
 */
#include "gateway/body/translated_body.h"

#include <mutex>
#include <optional>

#include "gateway/body/body_metering.h"
#include "gateway/usage/usage_tracker.h"
#include "translation/response/reply_record.h"
#include "translation/stream/client_events.h"
#include "translation/stream/sse_framing.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_intake.h"
#include "translation/stream/upstream_events.h"

namespace velmora::gateway {
namespace {

// The usage tracker reads the events the translator parsed, rather than
// framing and parsing the same bytes again.
class TranslatedBody final : public ResponseBody, translation::UpstreamEventWatcher {
 public:
  TranslatedBody(BodyPtr upstream, translation::ReplyAccumulator acc, RecordHandle record)
      : upstream_(std::move(upstream)), acc_(std::move(acc)), record_(std::move(record)) {
    Result<std::string> opening = translation::start_client_stream(acc_);
    if (opening.ok()) {
      queue(std::move(*opening));
    } else {
      fail(opening.error().message);
    }
  }

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    for (;;) {
      // Comes before the finished check because failure events are queued with the accumulator
      // already finished; testing that first would drop them.
      if (pending_) {
        std::optional<std::string> chunk = std::move(pending_);
        pending_.reset();
        co_return std::move(chunk);
      }
      if (acc_.finished || !upstream_) {
        upstream_.reset();  // the reply is complete: stop reading the upstream
        co_return std::optional<std::string>();
      }
      Result<std::optional<std::string>> item = co_await upstream_->next();
      if (item.ok() && item->has_value()) record_->note_bytes(**item);
      if (!item.ok()) {
        // Returned before fail() is reached, so a departed client leaves no conversion error in
        // the record.
        if (item.error().kind == ErrorKind::cancelled) co_return std::move(item).error();
        fail(kUpstreamInterruptedError);
      } else if (!item->has_value()) {
        // With upstream_ null, the loop ends after the closing events, or at once when there are
        // none.
        upstream_.reset();
        close();
      } else {
        // A chunk may convert to no text; the loop then pulls again, so the consumer is not handed
        // an empty chunk.
        convert(**item);
      }
    }
  }

 private:
  void convert(std::string_view bytes) {
    Result<std::string> text = translation::convert_stream_chunk(acc_, sse_pending_, bytes, this);
    if (!text.ok()) {
      fail(text.error().message);
    } else if (!text->empty()) {
      queue(std::move(*text));
    }
  }

  void close() {
    // Checked before the closing events are built, so a stream with a bad remainder ends in the
    // failure event rather than a normal closing.
    if (Status rest = translation::check_sse_remainder(sse_pending_); !rest.ok()) {
      fail(rest.error().message);
      return;
    }
    Result<std::string> closing = translation::finish_client_stream(acc_);
    if (!closing.ok()) {
      fail(closing.error().message);
    } else if (!closing->empty()) {
      queue(std::move(*closing));
    }
  }

  void upstream_event(const nlohmann::json& event) override { record_->observe_frame(event); }

  void upstream_event_read(const translation::UpstreamEvent& event) override { record_->observe_event(event); }

  void upstream_done() override { record_->observe_done(); }

  // The failure event is the body's last chunk; the accumulator is finished.
  void fail(std::string_view message) {
    // The record gets the fixed text, while the specific message goes only into the client's
    // event.
    record_->set_error(std::string(kConversionFailedError));
    queue(translation::emit_stream_failure(acc_, message));
  }

  // Each step of next() leaves at most one chunk, which the next call hands
  // on; should two ever meet, they go out as one (the same bytes).
  void queue(std::string chunk) {
    if (pending_) {
      pending_->append(chunk);
    } else {
      pending_ = std::move(chunk);
    }
  }

  BodyPtr upstream_;
  translation::ReplyAccumulator acc_;
  translation::SsePendingBuffer sse_pending_;
  std::optional<std::string> pending_;  // the chunk next() yields first
  RecordHandle record_;
};

}  // namespace

BodyPtr start_translated_stream(BodyPtr upstream, translation::ApiFormat upstream_format,
                                translation::ApiFormat client_format, std::string model,
                                translation::ToolNameContext tool_names, RecordHandle record) {
  translation::ReplyAccumulator acc = translation::new_reply_accumulator(
      std::move(model), translation::new_reply_stamp(), std::move(tool_names), upstream_format, client_format);
  return std::make_unique<TranslatedBody>(std::move(upstream), std::move(acc), std::move(record));
}

}  // namespace velmora::gateway
