/*
 * Makes model records and text files for tests and compares expert slots with the checkpoint. Each
 * loaded_model call builds a new record, so a test can change pins or heat freely; the generated
 * checkpoint on disk is shared between calls.
 */
#include "support/model_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/expert.h"
#include "runtime/kv.h"
#include "runtime/model.h"
#include "runtime/qt.h"
#include "support/gen_fixture.h"
#include "support/proc.h"

model* loaded_model(const std::string& args, int cap, int kv_cap) {
    const std::string dir = gen_model(args);
    if (dir.empty()) return nullptr;
    model* m = (model*)calloc(1, sizeof(model));
    testing::internal::CaptureStderr();
    model_init(m, dir.c_str(), cap, 8, 8);
    testing::internal::GetCapturedStderr();
    kv_alloc(m, kv_cap);
    return m;
}

std::string text_file(const std::string& text) {
    static int serial = 0;
    static const std::string dir = make_temp_dir("text");
    std::string path = dir + "/f" + std::to_string(serial++);
    write_file(path, text);
    return path;
}

// Kind and shape come first because they decide the byte count and which data pointer is read.
// Floats are compared without scales.
static bool same_qt(const qt& a, const qt& b) {
    if (a.type != b.type || a.rows != b.rows || a.cols != b.cols) return false;
    const size_t bytes = (size_t)a.rows * (size_t)qt_row_bytes(a.type, a.cols);
    if (a.type == QT_F32) return memcmp(a.w, b.w, bytes) == 0;
    const void* da = a.type == QT_I8 ? (const void*)a.q8 : (const void*)a.qp;
    const void* db = b.type == QT_I8 ? (const void*)b.q8 : (const void*)b.qp;
    return memcmp(da, db, bytes) == 0 && memcmp(a.s, b.s, (size_t)a.rows * sizeof(float)) == 0;
}

// Compares host memory, so the slot must still have its host copy.
bool slot_holds(model* m, const expert_slot& s, int l, int e) {
    expert_slot fresh{};
    expert_load(m, l, e, &fresh, 1);
    return s.expert == e && same_qt(s.gate, fresh.gate) && same_qt(s.up, fresh.up) && same_qt(s.down, fresh.down);
}
