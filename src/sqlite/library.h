#pragma once
// Internal to the SQLite wrapper: the process-wide settings that only hold when
// made before the library initialises (its first open or VFS registration).

namespace velmora::sqlite {

// Applies them once; later calls do nothing.
void configure_library();

}  // namespace velmora::sqlite
