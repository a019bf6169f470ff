#pragma once
// The stored text of successive versions of the configuration document,
// written without rebuilding what did not change: the text of each top-level
// field, each routing event and each model's performance samples that is the
// same as in the version written last is copied from that version's text, and
// only the rest is written anew. The result is byte for byte
// app_config_to_json's. For the telemetry writer, which stores the document
// after every few requests while only its events and samples change.
//
// Not thread-safe: one owner.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::config {

class AppConfigTextWriter {
 public:
  // Writes `config`'s stored text (text()), reusing the text of the parts
  // equal to those of the version last kept. Fails as app_config_to_json does;
  // text() then holds no usable text.
  Status write(const AppConfig& config);
  // The text of the last write. Its buffer stays valid until the next write.
  const std::string& text() const { return text_; }
  // Takes `written`, the value the last successful write() was given (moved
  // or copied, never changed since), as the version the next write compares
  // with, and lets go of the version kept before (nothing changes when the
  // last write failed).
  void keep(std::shared_ptr<const AppConfig> written);

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  // Where the parts of a text are: each top-level field's value, each event,
  // each `"model id":[samples]` member of the samples and each sample in it.
  struct Layout {
    std::vector<Span> fields;
    std::vector<Span> events;
    std::vector<Span> samples;
    std::vector<Span> sample_items;          // model by model
    std::vector<std::size_t> sample_firsts;  // per model: its first in sample_items
  };
  template <class Member>
  Status write_member(const Member& member, const Member* base, std::size_t index, const AppConfig& config);
  Status write_events(const std::vector<RouteEvent>& events, const std::vector<RouteEvent>* base);
  Status write_samples(const std::map<std::string, std::vector<Sample>>& samples,
                       const std::map<std::string, std::vector<Sample>>* base);
  void append_base(Span span);
  // Writes `items` as an array: an item equal to the base item base_index(i)
  // names (none: no such item) is copied from that item's text,
  // base_spans[index]; each item's span goes to `spans`. `base` may be null.
  template <class T, class BaseIndex>
  Status write_items(const std::vector<T>& items, const std::vector<T>* base, const Span* base_spans,
                     BaseIndex base_index, std::vector<Span>& spans);
  // Writes `list` as the samples of model `at` of the base, each sample equal
  // to one of those copied from its text; `base` may be null.
  Status write_sample_list(const std::vector<Sample>& list, const std::vector<Sample>* base, std::size_t at);
  // Base model `at`'s sample spans, moved with its text to `begin`.
  void move_sample_items(std::size_t at, std::size_t begin);

  std::shared_ptr<const AppConfig> base_;  // the version kept; none before the first
  std::string base_text_;
  Layout base_layout_;
  std::string text_;
  Layout layout_;
  bool written_ = false;  // the last write succeeded
};

}  // namespace velmora::config
