/*
 * Builds the document's text piece by piece, copying from the kept version's text whatever
 * compares equal. write() walks the record's members and the field table in step; write_member()
 * copies a whole field or, for events and samples, goes down to single items. While text_ grows,
 * layout_ notes where each part lies, and keep() turns both into the base of the next write.
 * base_, base_text_ and base_layout_ must therefore always describe the same version.
 */
#include "config/records/app_config_text.h"

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/pfr/core.hpp>

#include "config/records/app_config_fields.h"
#include "config/records/same_stored_text.h"

namespace velmora::config {

namespace {

// The member count Boost.PFR finds in the struct; write() compares it with the field table's size
// before it uses one index for both.
constexpr std::size_t kMembers = boost::pfr::tuple_size_v<AppConfig>;

}  // namespace

void AppConfigTextWriter::append_base(Span span) {
  text_.append(base_text_, span.begin, span.size);
}

template <class Member>
Status AppConfigTextWriter::write_member(const Member& member, const Member* base, std::size_t index,
                                         const AppConfig& config) {
  // Copied text needs no UTF-8 check: only the text of a successful write ever becomes the base.
  if (base != nullptr && same_stored_text(member, *base)) {
    const Span from = base_layout_.fields[index];
    const std::size_t begin = text_.size();
    append_base(from);
    // The parts inside move with the field.
    auto moved = [&](const std::vector<Span>& spans, std::vector<Span>& out) {
      // Example: a field that began at 100 and now begins at 130 moves its item at 105 to 135;
      // sizes stay the same.
      for (Span s : spans) out.push_back(Span{s.begin - from.begin + begin, s.size});
    };
    // Fields are told apart by type alone. A second member of either type would mix its spans into
    // the same lists.
    if constexpr (std::is_same_v<Member, std::vector<RouteEvent>>) moved(base_layout_.events, layout_.events);
    if constexpr (std::is_same_v<Member, std::map<std::string, std::vector<Sample>>>) {
      moved(base_layout_.samples, layout_.samples);
      moved(base_layout_.sample_items, layout_.sample_items);
      // These are positions in sample_items, not text offsets, so they hold unchanged once that
      // whole list is copied.
      layout_.sample_firsts = base_layout_.sample_firsts;
    }
    return ok_status();
  }
  if constexpr (std::is_same_v<Member, std::vector<RouteEvent>>) {
    return write_events(member, base);
  } else if constexpr (std::is_same_v<Member, std::map<std::string, std::vector<Sample>>>) {
    return write_samples(member, base);
  } else {
    json::Writer w(text_);
    // The table's writer picks its member out of the whole record, so entry `index` must be the
    // same member that was compared above.
    app_config_fields()[index].write(w, config);
    return written_text_status(w);
  }
}

template <class T, class BaseIndex>
Status AppConfigTextWriter::write_items(const std::vector<T>& items, const std::vector<T>* base, const Span* base_spans,
                                        BaseIndex base_index, std::vector<Span>& spans) {
  text_ += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text_ += ',';
    const std::size_t begin = text_.size();
    const std::optional<std::size_t> from = base != nullptr ? base_index(i) : std::nullopt;
    // base_index may name a position past the base's end, as write_sample_list's does for newly
    // added samples; such an item is written anew.
    if (from && *from < base->size() && same_stored_text(items[i], (*base)[*from])) {
      append_base(base_spans[*from]);
    } else {
      json::Writer w(text_);
      write_json(w, items[i]);
      RETURN_IF_ERROR(written_text_status(w));
    }
    spans.push_back(Span{begin, text_.size() - begin});
  }
  text_ += ']';
  return ok_status();
}

Status AppConfigTextWriter::write_events(const std::vector<RouteEvent>& events, const std::vector<RouteEvent>* base) {
  // New events come in at the front and push the oldest out: the base's
  // events follow the new ones, shifted by their number.
  std::size_t shift = events.size();
  // front() needs a non-empty base. Without one, shift stays at events.size(), so no event is
  // paired and each is written anew.
  if (base != nullptr && !base->empty()) {
    // Example: base [C, B, A] and new [D, C, B] give shift 1, so D is written and C and B are
    // copied from base items 0 and 1. A wrong pairing costs only speed, since write_items compares
    // again before copying.
    shift = 0;
    while (shift < events.size() && !same_stored_text(events[shift], base->front())) ++shift;
  }
  return write_items(
      events, base, base_layout_.events.data(),
      [shift](std::size_t i) { return i >= shift ? std::optional<std::size_t>(i - shift) : std::nullopt; },
      layout_.events);
}

Status AppConfigTextWriter::write_samples(const std::map<std::string, std::vector<Sample>>& samples,
                                          const std::map<std::string, std::vector<Sample>>* base) {
  // Both maps are in key order: one walk pairs each model with its base entry.
  std::optional<std::map<std::string, std::vector<Sample>>::const_iterator> at;
  // The position of `at` in the base map, which is also its index in base_layout_.samples and
  // sample_firsts, as both were filled in map order. It must advance together with the iterator.
  std::size_t at_index = 0;
  if (base != nullptr) at = base->begin();
  text_ += '{';
  bool first = true;
  for (const auto& [id, list] : samples) {
    if (!first) text_ += ',';
    first = false;
    const std::size_t begin = text_.size();
    if (at) {
      // Skips base models that are gone from the new map. Example: base keys a, b, d and new keys
      // b, d skip a, then pair b with index 1.
      while (*at != base->end() && (*at)->first < id) {
        ++*at;
        ++at_index;
      }
    }
    const bool paired = at && *at != base->end() && (*at)->first == id;
    if (paired && same_stored_text(list, (*at)->second)) {
      append_base(base_layout_.samples[at_index]);
      move_sample_items(at_index, begin);
    } else {
      // This writer is used for the key alone; the comma between members is added by the loop, and
      // the list is written separately behind the key.
      json::Writer w(text_);
      w.key(id);
      RETURN_IF_ERROR(written_text_status(w));
      RETURN_IF_ERROR(write_sample_list(list, paired ? &(*at)->second : nullptr, at_index));
    }
    layout_.samples.push_back(Span{begin, text_.size() - begin});
  }
  text_ += '}';
  return ok_status();
}

void AppConfigTextWriter::move_sample_items(std::size_t at, std::size_t begin) {
  const Span from = base_layout_.samples[at];
  const std::size_t first = base_layout_.sample_firsts[at];
  // The last model has no successor in sample_firsts, so its samples run to the end of
  // sample_items.
  const std::size_t end = at + 1 < base_layout_.sample_firsts.size() ? base_layout_.sample_firsts[at + 1]
                                                                     : base_layout_.sample_items.size();
  layout_.sample_firsts.push_back(layout_.sample_items.size());
  for (std::size_t i = first; i < end; ++i) {
    const Span item = base_layout_.sample_items[i];
    layout_.sample_items.push_back(Span{item.begin - from.begin + begin, item.size});
  }
}

Status AppConfigTextWriter::write_sample_list(const std::vector<Sample>& list, const std::vector<Sample>* base,
                                              std::size_t at) {
  // A new sample comes in at the end and pushes the oldest out: the base's
  // samples come first, shifted by the number dropped.
  std::size_t shift = 0;
  // Example: base [1, 2, 3] and new [2, 3, 4] give shift 1: items 0 and 1 are copied from base 1
  // and 2, while item 2 maps to 3, past the end, and is written. If the first sample has no match,
  // shift is base->size() and nothing is reused.
  if (base != nullptr && !list.empty()) {
    while (shift < base->size() && !same_stored_text(list.front(), (*base)[shift])) ++shift;
  }
  // Without a paired base, `at` may lie past the last base model, so it is used as an index only
  // when `base` is set.
  const std::size_t first = base != nullptr ? base_layout_.sample_firsts[at] : 0;
  layout_.sample_firsts.push_back(layout_.sample_items.size());
  return write_items(
      list, base, base_layout_.sample_items.data() + first,
      [shift](std::size_t i) { return std::optional<std::size_t>(i + shift); }, layout_.sample_items);
}

Status AppConfigTextWriter::write(const AppConfig& config) {
  // Cleared first, so that after a failure on any path below keep() has no effect.
  written_ = false;
  const std::vector<json::Field<AppConfig>>& fields = app_config_fields();
  if (fields.size() != kMembers) {
    // A table that does not follow the record member for member: no reuse.
    base_.reset();
    // written_ stays false here, so keep() takes no base from this path, for which no layout is
    // recorded.
    return app_config_to_json(config, text_);
  }
  text_.clear();
  text_.reserve(base_text_.size() + 4096);
  layout_.fields.clear();
  layout_.events.clear();
  layout_.samples.clear();
  layout_.sample_items.clear();
  layout_.sample_firsts.clear();
  const AppConfig* base = base_.get();
  Status status = ok_status();
  text_ += '{';
  // The comma fold runs the members strictly in declaration order. It cannot break off early, so
  // `one` returns at once after the first failure.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& member, const auto* base_member, std::size_t index) {
      if (!status.ok()) return;
      if (index > 0) text_ += ',';
      json::append_quoted(text_, fields[index].name);
      text_ += ':';
      // Taken after the name and colon: a field's span covers only its value, which is what
      // write_member copies.
      const std::size_t begin = text_.size();
      status = write_member(member, base_member, index, config);
      layout_.fields.push_back(Span{begin, text_.size() - begin});
    };
    (one(boost::pfr::get<I>(config), base != nullptr ? &boost::pfr::get<I>(*base) : nullptr, I), ...);
  }
  (std::make_index_sequence<kMembers>{});
  RETURN_IF_ERROR(status);
  text_ += '}';
  written_ = true;
  return ok_status();
}

void AppConfigTextWriter::keep(std::shared_ptr<const AppConfig> written) {
  if (!written_ || written == nullptr) return;
  // Swapping keeps both buffers' capacity for later writes. Afterwards text_ holds the former
  // base's text, so read text() before calling keep(). Clearing written_ stops a second call from
  // swapping the old text back.
  std::swap(base_text_, text_);
  std::swap(base_layout_, layout_);
  written_ = false;
  base_ = std::move(written);
}

}  // namespace velmora::config
