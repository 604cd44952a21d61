/*
 * Keeps loaded models and references in function-local maps, so that equal requests share one
 * object, including any state an earlier test left in it.
 */
#include "support/model_cache.h"

#include <cstdlib>
#include <map>

#include "runtime/kv.h"
#include "runtime/model.h"
#include "support/gen_fixture.h"

model* cached_model(const std::string& args, int dense_bits, int kv_cap) {
    static std::map<std::string, model*> loaded;
    const std::string key = args + " @" + std::to_string(dense_bits) + " kv " + std::to_string(kv_cap);
    auto it = loaded.find(key);
    if (it != loaded.end()) return it->second;
    const std::string dir = gen_model(args);
    if (dir.empty()) return nullptr;
    model* m = (model*)calloc(1, sizeof(model));
    model_init(m, dir.c_str(), 64, 16, dense_bits);
    kv_alloc(m, kv_cap);
    loaded[key] = m;
    return m;
}

const ref_model& cached_reference(const std::string& args) {
    static std::map<std::string, ref_model> refs;
    auto it = refs.find(args);
    if (it != refs.end()) return it->second;
    // std::map does not move its elements, so references handed out earlier stay valid as more are
    // added.
    ref_model& r = refs[args];
    ref_load(gen_model(args), &r);
    return r;
}
