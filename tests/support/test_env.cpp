// Process set-up shared by every test binary.
#include <omp.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// The engine keeps its weights and trees for the life of the process by
// design, so leak reports at exit say nothing; memory errors still fail.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

// ctest runs many test processes at once: a full OpenMP team in each would
// oversubscribe the machine many times over. Tests that are about thread
// counts set their own.
#if defined(__SANITIZE_THREAD__)
// The OpenMP runtime is not instrumented: one thread, here and in every
// process the tests start, keeps its inner synchronisation out of the reports.
static int g_test_threads = (setenv("OMP_NUM_THREADS", "1", 1), omp_set_num_threads(1), 0);
#else
static int g_test_threads = (omp_set_num_threads(2), 0);
#endif
