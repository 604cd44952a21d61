#include <gtest/gtest.h>

#include "runtime/json.h"

TEST(Json, FirstDuplicateWins) {
    const char* text = "{\"a\":1,\"a\":2}";
    const char* cur = text;
    jval* v = j_parse_val(&cur);
    ASSERT_EQ(v->kind, (uint32_t)J_OBJ);
    EXPECT_EQ(j_get(v, "a")->num, 1.0);
}
