// Line and pattern helpers for tests that read a program's output.
#pragma once
#include <string>
#include <vector>

// Lines without their newline; a trailing newline adds no empty line.
std::vector<std::string> split_lines(const std::string& s);
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
// Occurrences of what in text (overlapping ones too).
size_t count_of(const std::string& text, const std::string& what);
// Matches a line against a printf-style pattern: %d (optional sign, digits),
// %u and %llu (digits), %.Nf (optional sign, digits, and exactly N decimals),
// %% a percent sign; every other character stands for itself. "nan" and
// "inf" never match a number.
bool fmt_match(const std::string& s, const char* pat);
