#include <unistd.h>

#include "app/app.h"

// Sanitizers report (leaks among them) from the exit handlers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_EXIT_THROUGH_HANDLERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_EXIT_THROUGH_HANDLERS 1
#endif
#endif

int main(int argc, char** argv) {
  const int rc = zel::app::Main(argc, argv);
#ifdef ZEL_EXIT_THROUGH_HANDLERS
  return rc;
#else
  // Main has written its output (unbuffered) and closed what it opened; the
  // exit handlers would only take the libraries and static objects apart,
  // about half a millisecond at the end of every run.
  _exit(rc);
#endif
}
