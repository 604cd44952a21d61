// Placeholder until this component is built: every entry point stops the
// process with one line, so a premature call is never silent.
#include "runtime/qt.h"
#include "runtime/common.h"

int64_t qt_bytes(int32_t, int64_t, int64_t) { die("qt_bytes: not built yet\n"); }
int64_t qt_row_bytes(int32_t, int64_t) { die("qt_row_bytes: not built yet\n"); }
void qt_from_disk(model*, const char*, int32_t, int32_t, int, int, qt*) { die("qt_from_disk: not built yet\n"); }
qt qt_load(model*, const char*, int32_t, int32_t, int) { die("qt_load: not built yet\n"); }
void embed_row(const model*, int32_t, float*) { die("embed_row: not built yet\n"); }
