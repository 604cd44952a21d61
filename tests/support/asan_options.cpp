// The engine keeps its weights and trees for the life of the process by
// design, so leak reports at exit say nothing; memory errors still fail.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
