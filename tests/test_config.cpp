// Model configuration: integer reading, defaults, derived values, the
// indexer layer rule and the bounds with their order and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/model.h"
#include "support/proc.h"

namespace {

// A small valid configuration; each case replaces or removes a few keys
// (a null value removes the key).
using overrides = std::vector<std::pair<std::string, const char*>>;

// Overrides carry raw JSON text, so a string value must bring its own quotes ("\"256\"") while a
// number is given bare. Base keys live in a map, so an override replaces its key and can't produce
// a duplicate; tests that need duplicates write them inside a value or as a separate text. Keys
// come out in alphabetical order, whatever order the overrides have.
std::string cfg_text(const overrides& ov) {
    std::map<std::string, std::string> kv = {
        {"hidden_size", "64"},          {"num_hidden_layers", "4"},  {"num_attention_heads", "4"},
        {"n_routed_experts", "8"},      {"num_experts_per_tok", "2"}, {"moe_intermediate_size", "32"},
        {"intermediate_size", "128"},   {"first_k_dense_replace", "1"}, {"q_lora_rank", "32"},
        {"kv_lora_rank", "16"},         {"qk_nope_head_dim", "16"},  {"qk_rope_head_dim", "8"},
        {"v_head_dim", "16"},           {"n_shared_experts", "1"},   {"vocab_size", "256"},
        {"n_group", "1"},               {"index_topk", "8"},         {"index_n_heads", "2"},
        {"index_head_dim", "16"},
    };
    for (auto& o : ov) {
        if (o.second)
            kv[o.first] = o.second;
        else
            kv.erase(o.first);
    }
    std::string t = "{";
    // The text holds just "{" before the first pair, so a size above 1 means an earlier pair
    // exists and a comma is needed.
    for (auto& p : kv) t += (t.size() > 1 ? ",\n\"" : "\n\"") + p.first + "\": " + p.second;
    return t + "\n}\n";
}

// Each call makes its own directory, so no case sees another's config.json. The result is the
// directory, which is what load_cfg takes, not the file's path.
std::string cfg_dir(const std::string& text) {
    std::string dir = make_temp_dir("cfg");
    write_file(dir + "/config.json", text);
    return dir;
}

// One object shared by every load: a pointer returned by load() shows the latest configuration
// only, so check one result before loading the next.
model g_m;

model* load(const std::string& dir) {
    // Clearing first keeps values of the previous case, such as eos ids or index_full entries,
    // from passing as results of this one.
    memset(&g_m, 0, sizeof g_m);
    load_cfg(&g_m, dir.c_str());
    return &g_m;
}

// Turns a literal message into a pattern for the whole output. Without the escapes "[1,128]" would
// be a character class and "(ORV-5.2)" a group; without the anchors extra output before or after
// the line would still match.
std::string quote_re(const std::string& s) {
    std::string o = "^";
    for (char c : s) {
        if (strchr("[](){}.*+?^$|\\", c)) o += '\\';
        o += c;
    }
    return o + "$";
}

void expect_refused(const std::string& text, const std::string& line, const std::string& name) {
    std::string dir = cfg_dir(text);
    // EXPECT_EXIT runs the load in a child process, so the exit doesn't end the test run and g_m
    // here stays as it was.
    EXPECT_EXIT(load(dir), testing::ExitedWithCode(1), quote_re(line)) << name;
}

// Both ends are inclusive. They are long rather than int32_t, and the member pointer lets one loop
// check every field.
struct bound {
    const char* key;
    int32_t model::*field;
    long lo, hi;
};

// Each row is tried against the base configuration with only its own key changed, so the other
// base values must stay valid at both ends. For example num_hidden_layers=1 loads because the base
// first_k_dense_replace is 1; a base value of 2 would break that row.
const bound BOUNDS[] = {
    {"hidden_size", &model::hidden_size, 1, 1048576},
    {"num_hidden_layers", &model::num_hidden_layers, 1, 128},
    {"num_attention_heads", &model::num_attention_heads, 1, 1024},
    {"n_routed_experts", &model::n_routed_experts, 1, 4096},
    {"num_experts_per_tok", &model::num_experts_per_tok, 1, 64},
    {"moe_intermediate_size", &model::moe_intermediate_size, 1, 1048576},
    {"intermediate_size", &model::intermediate_size, 1, 16777216},
    {"first_k_dense_replace", &model::first_k_dense_replace, 0, 4},  // num_hidden_layers of the base
    {"q_lora_rank", &model::q_lora_rank, 0, 1048576},
    {"kv_lora_rank", &model::kv_lora_rank, 1, 1048576},
    {"qk_nope_head_dim", &model::qk_nope_head_dim, 1, 65536},
    {"qk_rope_head_dim", &model::qk_rope_head_dim, 1, 65536},
    {"v_head_dim", &model::v_head_dim, 1, 65536},
    {"n_shared_experts", &model::n_shared_experts, 0, 64},
    {"vocab_size", &model::vocab_size, 1, 16777216},
    {"index_topk", &model::index_topk, 0, 1048576},
    {"index_n_heads", &model::index_n_heads, 0, 1024},
    {"index_head_dim", &model::index_head_dim, 0, 65536},
};

}  // namespace

TEST(Config, EveryBoundAcceptsItsEndsAndRefusesOneBeyond) {
    for (const bound& b : BOUNDS) {
        for (long v : {b.lo, b.hi}) {
            std::string s = std::to_string(v);
            model* m = load(cfg_dir(cfg_text({{b.key, s.c_str()}})));
            EXPECT_EQ(m->*b.field, v) << b.key;
        }
        // One below a lower end of 1 is 0, and below 0 it is -1. With num_hidden_layers=0 the base
        // first_k_dense_replace=1 is out of range as well, so the expected line also requires the
        // layer count to be checked first.
        for (long v : {b.lo - 1, b.hi + 1}) {
            std::string s = std::to_string(v);
            expect_refused(cfg_text({{b.key, s.c_str()}}),
                           "config: " + std::string(b.key) + "=" + s + " is outside [" + std::to_string(b.lo) + "," +
                               std::to_string(b.hi) + "]\n",
                           b.key);
        }
    }
}

// Several cases break more than one rule, and the single expected line tells which check runs
// first. In "{}" every bounded key is absent and hidden_size would read 0, yet the n_group line is
// the one expected. An out-of-range number reads as INT32_MIN, which lies below every lower bound
// and is therefore refused.
TEST(Config, RefusalOrderAndValues) {
    struct {
        const char* name;
        std::string text;
        const char* line;
    } cases[] = {
        {"n_group absent comes before every bound", "{}", "this engine requires n_group=1 (ORV-5.2)\n"},
        {"n_group 2", cfg_text({{"n_group", "2"}}), "this engine requires n_group=1 (ORV-5.2)\n"},
        {"root is an array", "[1, 2]", "this engine requires n_group=1 (ORV-5.2)\n"},
        {"first failing bound wins", cfg_text({{"vocab_size", "0"}, {"hidden_size", "0"}}),
         "config: hidden_size=0 is outside [1,1048576]\n"},
        {"absent key reads 0", cfg_text({{"kv_lora_rank", nullptr}}), "config: kv_lora_rank=0 is outside [1,1048576]\n"},
        {"overflow reads INT32_MIN", cfg_text({{"hidden_size", "1e10"}}),
         "config: hidden_size=-2147483648 is outside [1,1048576]\n"},
        {"negative printed with sign", cfg_text({{"q_lora_rank", "-1"}}), "config: q_lora_rank=-1 is outside [0,1048576]\n"},
        {"dense layers bounded by layer count", cfg_text({{"num_hidden_layers", "10"}, {"first_k_dense_replace", "11"}}),
         "config: first_k_dense_replace=11 is outside [0,10]\n"},
        {"string value reads 0", cfg_text({{"vocab_size", "\"256\""}}), "config: vocab_size=0 is outside [1,16777216]\n"},
    };
    for (auto& c : cases) expect_refused(c.text, c.line, c.name);
}

TEST(Config, UnreadableFileAndOverlongPath) {
    std::string dir = make_temp_dir("cfg");
    EXPECT_EXIT(load(dir), testing::ExitedWithCode(1), quote_re(dir + "/config.json: No such file or directory\n"));
    std::string sub = dir + "/d";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // Here config.json exists but is itself a directory, so the failure differs from the missing
    // file above.
    ASSERT_EQ(mkdir((sub + "/config.json").c_str(), 0700), 0);
    EXPECT_EXIT(load(sub), testing::ExitedWithCode(1), quote_re(sub + "/config.json: Is a directory\n"));
    // A cut path could name another, existing file: it is refused instead.
    std::string longdir = dir + "/" + std::string(2100, 'x');
    // The pattern is written by hand because the byte count depends on the temporary directory's
    // name. The 2100 characters alone exceed the limit of 2047, and the directory is never
    // created, so the length must be refused before any attempt to open the file.
    EXPECT_EXIT(load(longdir), testing::ExitedWithCode(1), "^cfg_root: path too long \\([0-9]+ bytes, limit 2047\\)\n$");
}

// Two different results mark unusable input: INT32_MIN for a number that doesn't fit or is NaN,
// and 0 for a missing key or a value of another type. 2147483647 is the last value kept;
// 2147483648 already gives INT32_MIN.
TEST(Config, IntegerReading) {
    struct {
        const char* name;
        const char* text;
        int32_t want;
    } cases[] = {
        {"fraction truncated", "{\"v\": 4096.9}", 4096},
        {"negative truncated toward zero", "{\"v\": -3.7}", -3},
        {"largest", "{\"v\": 2147483647}", INT32_MAX},
        {"one above", "{\"v\": 2147483648}", INT32_MIN},
        {"far above", "{\"v\": 1e10}", INT32_MIN},
        {"far below", "{\"v\": -1e10}", INT32_MIN},
        {"not a number", "{\"v\": NaN}", INT32_MIN},
        {"string", "{\"v\": \"12\"}", 0},
        {"boolean", "{\"v\": true}", 0},
        {"array", "{\"v\": [5]}", 0},
        {"absent", "{\"w\": 5}", 0},
        {"first duplicate", "{\"v\": 1, \"v\": 2}", 1},
        {"root not an object", "[{\"v\": 5}]", 0},
    };
    for (auto& c : cases) {
        // The parser takes the cursor's address, so it gets a copy and the table's own text
        // pointer stays unchanged.
        const char* cur = c.text;
        EXPECT_EQ(gi(j_parse_val(&cur), "v"), c.want) << c.name;
    }
}

TEST(Config, DefaultsAndDerivedValues) {
    model* m = load(cfg_dir(cfg_text({{"rope_theta", "5"}})));
    EXPECT_EQ(m->rms_norm_eps, 1e-5f);
    EXPECT_EQ(m->routed_scaling_factor, 1.0f);
    EXPECT_EQ(m->rope_theta, 10000.0f);  // the top-level key is not read
    EXPECT_EQ(m->norm_topk_prob, 0);
    EXPECT_EQ(m->n_eos, 0);
    // The head size is the sum of the two base parts, 16 + 8 = 24, and the attention scale is one
    // over its square root.
    EXPECT_EQ(m->qk_head_dim, 24);
    EXPECT_EQ(m->attn_scale, 1.0f / sqrtf(24.0f));
    for (int L = 0; L < 4; L++) EXPECT_EQ(m->index_full[L], 1) << L;
    for (int L = 4; L < MAX_LAYERS; L++) ASSERT_EQ(m->index_full[L], 0) << L;

    // A default stands in for an absent key, not for a present one of the wrong type: eps as a
    // string or a null scale reads 0. For theta, a rope_parameters that is no object or lacks the
    // key keeps 10000, while a string theta reads 0. Of two rope_theta keys the first counts.
    struct {
        const char* name;
        overrides ov;
        float eps, scale, theta;
        int32_t norm_topk;
    } cases[] = {
        {"values given", {{"rms_norm_eps", "1e-6"}, {"routed_scaling_factor", "2.5"}, {"norm_topk_prob", "true"}},
         1e-6f, 2.5f, 10000, 1},
        {"string eps reads 0", {{"rms_norm_eps", "\"1e-6\""}, {"routed_scaling_factor", "null"}}, 0, 0, 10000, 0},
        {"norm_topk_prob only as true", {{"norm_topk_prob", "1"}}, 1e-5f, 1, 10000, 0},
        {"norm_topk_prob string", {{"norm_topk_prob", "\"true\""}}, 1e-5f, 1, 10000, 0},
        {"rope_parameters", {{"rope_parameters", "{\"rope_theta\": 50000, \"rope_theta\": 7}"}}, 1e-5f, 1, 50000, 0},
        {"rope_parameters empty", {{"rope_parameters", "{}"}}, 1e-5f, 1, 10000, 0},
        {"rope_parameters without theta", {{"rope_parameters", "{\"x\": 3}"}}, 1e-5f, 1, 10000, 0},
        {"rope_parameters not an object", {{"rope_parameters", "[50000]"}}, 1e-5f, 1, 10000, 0},
        {"theta as string", {{"rope_parameters", "{\"rope_theta\": \"5\"}"}}, 1e-5f, 1, 0, 0},
    };
    for (auto& c : cases) {
        m = load(cfg_dir(cfg_text(c.ov)));
        EXPECT_EQ(m->rms_norm_eps, c.eps) << c.name;
        EXPECT_EQ(m->routed_scaling_factor, c.scale) << c.name;
        EXPECT_EQ(m->rope_theta, c.theta) << c.name;
        EXPECT_EQ(m->norm_topk_prob, c.norm_topk) << c.name;
    }
}

TEST(Config, EosIds) {
    struct {
        const char* name;
        const char* value;
        std::vector<int32_t> ids;
    } cases[] = {
        {"one number", "7.9", {7}},
        {"array keeps the first eight", "[1,2,3,4,5,6,7,8,9,10]", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"non-number element reads 0", "[1,\"a\",3]", {1, 0, 3}},
        {"empty array", "[]", {}},
        {"string gives none", "\"1\"", {}},
        {"absent", nullptr, {}},
    };
    for (auto& c : cases) {
        model* m = load(cfg_dir(cfg_text({{"eos_token_id", c.value}})));
        // Only the first n_eos entries are compared, so the vector's length checks the count too:
        // ten ids in the file must leave n_eos at 8.
        EXPECT_EQ(std::vector<int32_t>(m->eos_ids, m->eos_ids + m->n_eos), c.ids) << c.name;
    }
}

// The expected digits follow one rule: layer L is full when max(L - offset + 1, 0) is divisible by
// freq, with offset 2 and freq 1 by default. With freq 4, layers 0 and 1 give 0, and layers 5, 9
// and 13 give 4, 8 and 12. An indexer_types array decides the layers it covers, where only "full"
// gives 1; in the six-layer case layers 4 and 5 fall back to the rule with 3 and 4, hence 0 and 1
// for freq 2.
TEST(Config, IndexerLayers) {
    struct {
        const char* name;
        overrides ov;
        const char* full;  // one digit per layer
    } cases[] = {
        {"defaults: every layer", {{"num_hidden_layers", "6"}}, "111111"},
        {"offset 2, freq 4", {{"num_hidden_layers", "16"}, {"index_topk_freq", "4"}}, "1100010001000100"},
        {"offset 0, freq 3", {{"num_hidden_layers", "8"}, {"index_skip_topk_offset", "0"}, {"index_topk_freq", "3"}},
         "00100100"},
        {"freq below 1 counts as 1", {{"num_hidden_layers", "3"}, {"index_topk_freq", "-2"}}, "111"},
        {"types first, rule after",
         {{"num_hidden_layers", "6"}, {"index_topk_freq", "2"}, {"indexer_types", "[\"full\",\"sparse\",\"full\",7]"}},
         "101101"},
        {"types not an array", {{"num_hidden_layers", "3"}, {"index_topk_freq", "2"}, {"indexer_types", "\"full\""}},
         "110"},
        {"huge offset", {{"num_hidden_layers", "3"}, {"index_topk_freq", "2"}, {"index_skip_topk_offset", "-1e12"}},
         "010"},
    };
    for (auto& c : cases) {
        model* m = load(cfg_dir(cfg_text(c.ov)));
        std::string got;
        // Built from the configured layers only, so a wrong layer count shows up as a string of
        // another length.
        for (int L = 0; L < m->num_hidden_layers; L++) got += (char)('0' + m->index_full[L]);
        EXPECT_EQ(got, c.full) << c.name;
    }
}
