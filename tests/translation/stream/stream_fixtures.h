#pragma once
// Reads recorded upstream streams from the repository's fixture folder.

#include <string>

#include "support/fixture_files_support.h"

namespace velmora::translation::test_support {

// `relative` is below tests/fixtures/upstream, e.g. "messages/stream-tool-use.sse".
inline std::string read_upstream_fixture(const std::string& relative) {
  return velmora::test_support::read_fixture("upstream/" + relative);
}

}  // namespace velmora::translation::test_support
