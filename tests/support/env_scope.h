// Sets (value non-null) or removes (null) environment variables for one
// scope, restoring what was there before.
#pragma once
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct env_scope {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> absent;
    explicit env_scope(const std::vector<std::pair<const char*, const char*>>& vars) {
        for (auto& v : vars) {
            const char* old = getenv(v.first);
            if (old)
                saved.push_back({v.first, old});
            else
                absent.push_back(v.first);
            if (v.second)
                setenv(v.first, v.second, 1);
            else
                unsetenv(v.first);
        }
    }
    ~env_scope() {
        for (auto& s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
        for (auto& a : absent) unsetenv(a.c_str());
    }
};
