// The velmora executable: the desktop application's start-up (shell/app.h).

#include "shell/app.h"

int main(int argc, char** argv) {
  return velmora::shell::run(argc, argv);
}
