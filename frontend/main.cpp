// Engine entry point. The self-check programs compile this file too, with the
// entry point renamed so that it is never called.
#include <cstdio>

#include "frontend/settings.h"

#if defined(__SANITIZE_ADDRESS__) && !defined(ORV_MAIN_NAME)
// Weights live until exit by design: leak reports at exit say nothing.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

#ifndef ORV_MAIN_NAME
#define ORV_MAIN_NAME main
#endif

int ORV_MAIN_NAME(int argc, char** argv) {
    settings_startup(argc, argv);
    return 0;
}
