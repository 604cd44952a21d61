// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/st.h"
#include "runtime/common.h"

uint64_t st_hash(const void*, int64_t) { die("st_hash: not built yet\n"); }
void st_init(st_index*, const char*) { die("st_init: not built yet\n"); }
const st_tensor* st_find(const st_index*, const char*) { die("st_find: not built yet\n"); }
void st_read_raw(const st_index*, const char*, void*, int) { die("st_read_raw: not built yet\n"); }
void st_read_f32(const st_index*, const char*, float*, int) { die("st_read_f32: not built yet\n"); }
float* ld(model*, const char*) { die("ld: not built yet\n"); }
