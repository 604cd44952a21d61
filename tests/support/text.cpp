/*
 * Cuts text into lines, picks lines by prefix, counts substrings and checks one line against a
 * small printf-like pattern. The prefix filter builds on the splitter, while the matcher walks
 * pattern and text side by side with one text index that never moves back.
 */
#include "support/text.h"

#include <cctype>

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        lines.push_back(s.substr(at, nl - at));
        // Without a further newline this lands at size + 1, which ends the loop just as well.
        at = nl + 1;
    }
    return lines;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : split_lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
    return found;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool fmt_match(const std::string& s, const char* pat) {
    size_t i = 0;
    auto digits = [&](size_t min) {
        size_t n = 0;
        while (i < s.size() && isdigit((unsigned char)s[i])) i++, n++;
        return n >= min;
    };
    for (const char* p = pat; *p; p++) {
        if (*p != '%') {
            if (i >= s.size() || s[i] != *p) return false;
            i++;
            continue;
        }
        p++;
        if (*p == '%') {
            if (i >= s.size() || s[i] != '%') return false;
            i++;
        } else if (*p == 'd') {
            if (i < s.size() && s[i] == '-') i++;
            if (!digits(1)) return false;
        } else if (*p == 'u' || (p[0] == 'l' && p[1] == 'l' && p[2] == 'u')) {
            // Skips to the u of llu; the loop's own p++ then steps past it.
            if (*p == 'l') p += 2;
            if (!digits(1)) return false;
        } else if (*p == '.' && isdigit((unsigned char)p[1]) && p[2] == 'f') {
            const size_t dec = (size_t)(p[1] - '0');
            p += 2;
            if (i < s.size() && s[i] == '-') i++;
            if (!digits(1)) return false;
            if (dec > 0) {
                if (i >= s.size() || s[i] != '.') return false;
                i++;
                // Decimals are counted by how far i moves, so %.2f takes 1.50 but neither 1.5 nor
                // 1.500.
                size_t start = i;
                digits(0);
                if (i - start != dec) return false;
            }
        } else {
            return false;  // a pattern this matcher does not know
        }
    }
    // The pattern must use up the whole text: %d does not match "12 ms".
    return i == s.size();
}
