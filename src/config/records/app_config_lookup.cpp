/*
 * Linear scans over the given span that compare ids byte for byte and stop at the first match, so
 * a lookup costs time in proportion to the list.
 */
#include "config/records/app_config_lookup.h"

namespace velmora::config {
namespace {

template <class Record>
const Record* first_with_id(std::span<const Record> records, std::string_view id) {
  for (const Record& record : records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace

const Model* find_model(std::span<const Model> models, std::string_view id) {
  return first_with_id(models, id);
}
const Provider* find_provider(std::span<const Provider> providers, std::string_view id) {
  return first_with_id(providers, id);
}
const RouteRule* find_route(std::span<const RouteRule> routes, std::string_view id) {
  return first_with_id(routes, id);
}
// Elements are dereferenced unchecked, so none may be null. The result is the stored pointer
// itself, so it outlives the span as long as its model does.
const Model* find_model(std::span<const Model* const> models, std::string_view id) {
  for (const Model* model : models) {
    if (model->id == id) return model;
  }
  return nullptr;
}

}  // namespace velmora::config
