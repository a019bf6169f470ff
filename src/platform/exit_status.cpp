/*
 * Formats how a process ended; the signal's name is added only when the C library knows one for
 * the number.
 */
#include "platform/exit_status.h"

#include <string.h>

namespace velmora::platform {

std::string exit_status_text(const ExitStatus& status) {
  if (!status.signalled) return "exit status: " + std::to_string(status.code);
  std::string text = "signal: " + std::to_string(status.code);
  if (const char* name = ::sigabbrev_np(status.code)) text += std::string(" (SIG") + name + ")";
  return text;
}

}  // namespace velmora::platform
