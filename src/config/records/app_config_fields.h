#pragma once
// Internal to the records: the document's field table (names and writers in
// stored order, which is AppConfig's declaration order) and the check every
// writer of the stored text ends with, shared by app_config_to_json and
// AppConfigTextWriter.

#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::config {

const std::vector<json::Field<AppConfig>>& app_config_fields();

// Fails when `w` had to replace bytes that are not valid UTF-8.
Status written_text_status(const json::Writer& w);

}  // namespace velmora::config
