// Lenient JSON reader: whatever the text holds, it returns a tree, and each
// consumer looks up what it needs and applies its own defaults.
#pragma once
#include <cstdint>

enum { J_NULL = 0, J_BOOL = 1, J_NUM = 2, J_STR = 3, J_ARR = 4, J_OBJ = 5 };

struct jval {
    uint32_t kind;   // J_NULL .. J_OBJ
    double num;      // J_NUM only
    int32_t boolean; // J_BOOL only: 1 true, 0 false
    char* str;       // J_STR only, NUL-terminated
    jval** items;    // array elements, or object member values, in text order
    char** keys;     // object member names, parallel to items
    int32_t n;       // elements or members
    int32_t cap;     // room in items/keys (8, doubled on demand)
};

// Nesting deeper than this ends the process ("json: nesting deeper than 512 levels")
// instead of overflowing the stack on a hostile file.
enum { J_MAX_DEPTH = 512 };

// Reads one value at *cur and leaves *cur just behind it. Never fails;
// the text must be NUL-terminated and is never read past its NUL.
jval* j_parse_val(const char** cur);
// Reads a string whose opening delimiter is the character at *cur.
char* j_parse_str_raw(const char** cur);

// First member of an object whose key equals key byte for byte; null when
// absent or when o is not an object.
const jval* j_get(const jval* o, const char* key);
