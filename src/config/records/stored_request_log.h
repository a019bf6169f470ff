#pragma once
// A stored request-log text read without parsing it: whether it is exactly
// what serialize_request_log writes (then it can be passed on as it is), and
// whether it names no model (then the logs command may have to complete it).

#include <string_view>

namespace velmora::config {

struct StoredLogShape {
  // serialize_request_log(parse_request_log(text)) == text: every member in
  // order, compact, and each value in the writer's own form (escapes, numbers,
  // valid UTF-8). False says nothing about whether the text parses.
  bool canonical = false;
  // With `canonical`: performance_model_id, provider_name and model_name are
  // all empty.
  bool unnamed = false;
};

StoredLogShape inspect_stored_request_log(std::string_view text);

}  // namespace velmora::config
