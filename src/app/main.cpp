// The velmora executable: the desktop application's start-up (shell/app.h),
// with a window where the GTK desktop was built and a display is there.

#include "shell/app.h"

#ifdef VELMORA_HAVE_GTK
#include "shell/gtk_host.h"
#endif

int main(int argc, char** argv) {
#ifdef VELMORA_HAVE_GTK
  return velmora::shell::run(argc, argv, velmora::shell::GtkHost::create);
#else
  return velmora::shell::run(argc, argv);
#endif
}
