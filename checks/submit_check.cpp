// Runs the SUBMIT header parser of the multiplexed protocol on fixed lines
// and compares acceptance and fields. No arguments, no input; it compiles
// the parser alone. The check holds in every build: the standard assert
// would vanish under NDEBUG and let every line pass.
#include <cstdio>
#include <cstdlib>

#include "frontend/mux.h"

#define CHECK(cond)                                                                                         \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            fprintf(stderr, "submit_check: tests/submit_check:%d: %s: Assertion `%s' failed.\n", __LINE__, \
                    __func__, #cond);                                                                       \
            abort();                                                                                        \
        }                                                                                                   \
    } while (0)

static void test_submit_header() {
    submit_hdr h;
    CHECK(tesk_submit_parse("SUBMIT 42 3 17 64 0.7 0.95", &h) == 1);
    CHECK(h.id == 42 && h.slot == 3 && h.bytes == 17);
    CHECK(h.max_tokens == 64 && h.temperature > 0.69f && h.top_p > 0.94f);
    CHECK(tesk_submit_parse("SUBMIT 1 -1 2 3 0.7 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 2 0 0.7 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 2 3 4 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 0 0 2 3 1 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 2 3 nan 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 2 3 1 inf", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 16777216 3 1 1", &h) == 1);
    CHECK(tesk_submit_parse("SUBMIT 1 0 16777217 3 1 1", &h) == 0);
    CHECK(tesk_submit_parse("SUBMIT 1 0 2 3 1 1 trailing", &h) == 0);
}

int main() {
    test_submit_header();
    printf("decode batch helper tests: ok\n");
    return 0;
}
