// The velmora executable. Handles the watchdog flag before anything else; the
// gateway and the desktop shell are wired in here as they are built.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--velmora-watchdog") == 0) return 0;
  std::fputs("velmora: the gateway server is not built yet; nothing to run.\n", stderr);
  return 1;
}
