/*
 * Turns a request string into a checkpoint directory by splitting it into words and running the
 * generator on them. Results are remembered under the exact string, so the same flags in another
 * order generate again.
 */
#include "support/gen_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "support/proc.h"

std::string gen_model(const std::string& args) {
    static std::map<std::string, std::string> made;
    auto it = made.find(args);
    if (it != made.end()) return it->second;
    std::istringstream ss(args);
    std::vector<std::string> words;
    for (std::string w; ss >> w;) words.push_back(w);
    if (words.empty() || std::string(ORVGEN_BIN).empty()) {
        ADD_FAILURE() << "gen_model: no preset or no generator binary";
        return "";
    }
    std::string dir = make_temp_dir("model-" + words[0]);
    std::vector<std::string> argv = {ORVGEN_BIN, words[0], dir};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    proc_result r = run_proc(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "orvgen " << args << " failed (" << r.status << "): " << r.err;
        return "";
    }
    // Reached only after success, so a failed request is tried again on the next call.
    made[args] = dir;
    return dir;
}
