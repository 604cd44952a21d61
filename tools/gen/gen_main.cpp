// orvgen <preset> <outdir> [flags...]: presets, flags and config.json.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gen/gen.h"

// Turns a command line into a checkpoint directory. A preset's shape is copied, adjusted by the
// flags, given the vocabulary size of the freshly built tokenizer, and then overridden by --set;
// the resulting gen_cfg drives both the tensor list and config.json, which keeps the two in step
// unless a --set value is deliberately out of range. The order in main matters: the tokenizer
// comes before the shapes, the size limit before anything touches the disk, and the removal of old
// shards before new ones are written. Errors end the process at once, with status 2 for a bad
// command line and 1 for other failures.
void gen_die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// No newline is added, so each message has to bring its own.
void gen_usage(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(2);
}

namespace {

// Passed only as a %s argument, never as the format itself. The parser also takes "packed" and
// "gud", which select the defaults.
const char* USAGE =
    "usage: orvgen tiny|counting|demo|large <outdir> [--seed N] [--dtype bf16|f16|f32] [--prequant 8|4|2]"
    " [--prequant-dense 8|4|2] [--shards N] [--layout gaps|unaligned|direct] [--expert-order dgu] [--no-mtp]"
    " [--no-indexer] [--all-dense] [--odd] [--set key=value] [--break truncated|hlen|offsets|shape[=name]|missing=name]\n";

// The cast comes before the shift because 64 << 30 does not fit a 32-bit int.
const int64_t MAX_BYTES = (int64_t)64 << 30;  // refuse shapes that would fill the disk by accident

// main works on a copy of cfg. The vocab and eos zeros in the table are replaced by the
// tokenizer's values, and mtp and indexer by the flags; shards applies only when --shards is
// absent.
struct preset {
    const char* name;
    gen_cfg cfg;
    int shards;
};

// hidden layers heads q_lora kv_lora nope rope v | inter experts topk moe_inter shared dense |
// index_topk index_heads index_dim vocab norm_topk scaling eps theta eos mtp indexer counting
const preset PRESETS[] = {
    {"tiny", {40, 3, 2, 24, 24, 8, 4, 8, 56, 8, 2, 24, 1, 1, 4, 2, 8, 0, 1, 2.5, 1e-6, 10000, 0, true, true, false}, 2},
    {"counting", {64, 3, 2, 24, 24, 8, 4, 8, 56, 8, 2, 24, 1, 1, 4, 2, 8, 0, 1, 2.5, 1e-6, 10000, 0, true, true, true}, 2},
    {"demo", {256, 6, 4, 128, 64, 32, 16, 32, 512, 64, 4, 128, 1, 1, 64, 4, 32, 0, 1, 2.5, 1e-6, 10000, 0, true, true, false}, 4},
    {"large",
     {1024, 10, 8, 384, 256, 64, 32, 64, 2816, 128, 8, 512, 1, 1, 256, 8, 64, 0, 1, 2.5, 1e-6, 10000, 0, true, true, false},
     16},
};

// config.json integer keys that shape tensors, with the range the engine
// accepts. A value outside it only reaches config.json: the engine refuses
// the configuration before it reads any tensor.
struct shape_key {
    const char* key;
    // A pointer to an int member lets one loop assign any listed field. Keys backed by a double,
    // such as rms_norm_eps, cannot be listed, so setting them changes config.json alone.
    int gen_cfg::*field;
    long lo, hi;
};
// Each upper bound fits an int, so the cast in apply_shape_sets cannot overflow.
const shape_key SHAPE_KEYS[] = {
    {"hidden_size", &gen_cfg::hidden, 1, 1048576},
    {"num_hidden_layers", &gen_cfg::layers, 1, 128},
    {"num_attention_heads", &gen_cfg::heads, 1, 1024},
    {"n_routed_experts", &gen_cfg::experts, 1, 4096},
    {"num_experts_per_tok", &gen_cfg::topk, 1, 64},
    {"moe_intermediate_size", &gen_cfg::moe_inter, 1, 1048576},
    {"intermediate_size", &gen_cfg::inter, 1, 16777216},
    {"first_k_dense_replace", &gen_cfg::dense_layers, 0, 128},
    {"q_lora_rank", &gen_cfg::q_lora, 0, 1048576},
    {"kv_lora_rank", &gen_cfg::kv_lora, 1, 1048576},
    {"qk_nope_head_dim", &gen_cfg::nope, 1, 65536},
    {"qk_rope_head_dim", &gen_cfg::rope, 1, 65536},
    {"v_head_dim", &gen_cfg::v_dim, 1, 65536},
    {"n_shared_experts", &gen_cfg::shared, 0, 64},
    {"vocab_size", &gen_cfg::vocab, 1, 16777216},
    {"index_topk", &gen_cfg::index_topk, 0, 1048576},
    {"index_n_heads", &gen_cfg::index_heads, 0, 1024},
    {"index_head_dim", &gen_cfg::index_dim, 0, 65536},
};

struct opts {
    uint64_t seed = 1;
    int dtype = ST_DT_BF16;
    int prequant = 0, prequant_dense = 0;
    // 0 means not given; the parser refuses a typed 0, so the two cannot be confused.
    int shards = 0;
    gen_layout_opts layout{GL_PACKED, 0};
    bool dgu = false, no_mtp = false, no_indexer = false, all_dense = false, odd = false;
    // Kept in command line order, repeats included: later entries override earlier ones.
    std::vector<std::pair<std::string, std::string>> sets;
    gen_break_opts brk{false, false, false, "", {}};
};

int parse_bits(const char* flag, const char* v) {
    if (!strcmp(v, "8")) return 8;
    if (!strcmp(v, "4")) return 4;
    if (!strcmp(v, "2")) return 2;
    gen_usage("orvgen: %s takes 8, 4 or 2, not '%s'\n", flag, v);
}

bool is_json_number(const std::string& v) {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double d = strtod(v.c_str(), &end);
    // strtod accepts more than is wanted here. The end test refuses "12abc", isfinite refuses
    // "1e999", and the first character test refuses " 5", "+5", ".5" and "inf".
    return *end == 0 && std::isfinite(d) && (isdigit((unsigned char)v[0]) || v[0] == '-');
}

// Starts at 3 because main handles the preset and directory. A repeated flag overwrites its
// earlier value, but --set and --break add up, so several kinds of damage can be combined in one
// run.
opts parse_flags(int argc, char** argv) {
    opts o;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        // Advances the loop's own index, so the value is not parsed as a flag next. It is taken as
        // it stands, even if it begins with "--".
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) gen_usage("orvgen: %s needs a value\n", a.c_str());
            return argv[++i];
        };
        if (a == "--seed") {
            const char* v = val();
            char* end = nullptr;
            errno = 0;
            o.seed = strtoull(v, &end, 10);
            // strtoull negates in unsigned arithmetic, so "-1" would become 2^64 - 1 without the
            // minus test; errno catches values above 64 bits.
            if (!*v || *end || errno || v[0] == '-') gen_usage("orvgen: --seed takes a decimal number, not '%s'\n", v);
        } else if (a == "--dtype") {
            std::string v = val();
            if (v == "bf16") o.dtype = ST_DT_BF16;
            else if (v == "f16") o.dtype = ST_DT_F16;
            else if (v == "f32") o.dtype = ST_DT_F32;
            else gen_usage("orvgen: --dtype takes bf16, f16 or f32, not '%s'\n", v.c_str());
        } else if (a == "--prequant") {
            o.prequant = parse_bits("--prequant", val());
        } else if (a == "--prequant-dense") {
            o.prequant_dense = parse_bits("--prequant-dense", val());
        } else if (a == "--shards") {
            const char* v = val();
            char* end = nullptr;
            long n = strtol(v, &end, 10);
            // errno is not needed: strtol saturates on overflow, and the saturated value is
            // outside 1 to 4096.
            if (!*v || *end || n < 1 || n > 4096) gen_usage("orvgen: --shards takes 1 to 4096, not '%s'\n", v);
            o.shards = (int)n;
        } else if (a == "--layout") {
            std::string v = val();
            if (v == "gaps") o.layout.kind = GL_GAPS;
            else if (v == "unaligned") o.layout.kind = GL_UNALIGNED;
            else if (v == "direct") o.layout.kind = GL_DIRECT;
            else if (v == "packed") o.layout.kind = GL_PACKED;
            else gen_usage("orvgen: --layout takes gaps, unaligned or direct, not '%s'\n", v.c_str());
        } else if (a == "--expert-order") {
            std::string v = val();
            if (v == "dgu") o.dgu = true;
            else if (v == "gud") o.dgu = false;
            else gen_usage("orvgen: --expert-order takes dgu, not '%s'\n", v.c_str());
        } else if (a == "--no-mtp") {
            o.no_mtp = true;
        } else if (a == "--no-indexer") {
            o.no_indexer = true;
        } else if (a == "--all-dense") {
            o.all_dense = true;
        } else if (a == "--odd") {
            o.odd = true;
        } else if (a == "--set") {
            std::string v = val();
            size_t eq = v.find('=');
            std::string key = v.substr(0, eq == std::string::npos ? 0 : eq);
            std::string num = eq == std::string::npos ? "" : v.substr(eq + 1);
            // config_json writes the key between quotes without escaping and the value without
            // quotes, hence these limits. With no '=' the key is empty and is refused here too.
            if (key.empty() || key.find_first_of("\"\\") != std::string::npos ||
                !(is_json_number(num) || num == "true" || num == "false"))
                gen_usage("orvgen: --set takes key=number, not '%s'\n", v.c_str());
            o.sets.push_back({key, num});
        } else if (a == "--break") {
            std::string v = val();
            if (v == "truncated") o.brk.truncated = true;
            else if (v == "hlen") o.brk.hlen = true;
            else if (v == "offsets") o.brk.offsets = true;
            else if (v == "shape") o.brk.shape = "model.layers.0.self_attn.q_a_proj.weight";
            else if (v.rfind("shape=", 0) == 0 && v.size() > 6) o.brk.shape = v.substr(6);
            else if (v.rfind("missing=", 0) == 0 && v.size() > 8) o.brk.missing.push_back(v.substr(8));
            else gen_usage("orvgen: unknown --break '%s'\n", v.c_str());
        } else {
            gen_usage("orvgen: unknown flag '%s'\n%s", a.c_str(), USAGE);
        }
    }
    return o;
}

// True even if the value was out of range. With tiny, --all-dense and --set
// first_k_dense_replace=200, the tensors keep the preset's 1 dense layer and config.json says 200.
bool was_set(const opts& o, const char* key) {
    for (auto& s : o.sets)
        if (s.first == key) return true;
    return false;
}

// Applies the --set values that are integers the engine accepts to the shapes.
void apply_shape_sets(const opts& o, gen_cfg& c) {
    for (auto& s : o.sets) {
        for (const shape_key& k : SHAPE_KEYS) {
            if (s.first != k.key || !is_json_number(s.second)) continue;
            double d = strtod(s.second.c_str(), nullptr);
            // The test is on the value, not the spelling: "6.4e1" sets 64, while 2.5 is skipped.
            if (d != std::floor(d) || d < (double)k.lo || d > (double)k.hi) continue;
            c.*k.field = (int)d;
        }
        if (s.first == "norm_topk_prob") c.norm_topk = s.second == "true";
    }
}

std::string fmt_num(double d) {
    char b[64];
    snprintf(b, sizeof b, "%.9g", d);
    return b;
}

// Values are held as finished JSON text. The --set texts are laid over the shape's numbers again
// because the rejected ones must still appear here exactly as typed.
std::string config_json(const gen_cfg& c, const opts& o) {
    std::vector<std::pair<std::string, std::string>> kv = {
        {"hidden_size", std::to_string(c.hidden)},
        {"num_hidden_layers", std::to_string(c.layers)},
        {"num_attention_heads", std::to_string(c.heads)},
        {"n_routed_experts", std::to_string(c.experts)},
        {"num_experts_per_tok", std::to_string(c.topk)},
        {"moe_intermediate_size", std::to_string(c.moe_inter)},
        {"intermediate_size", std::to_string(c.inter)},
        {"first_k_dense_replace", std::to_string(c.dense_layers)},
        {"q_lora_rank", std::to_string(c.q_lora)},
        {"kv_lora_rank", std::to_string(c.kv_lora)},
        {"qk_nope_head_dim", std::to_string(c.nope)},
        {"qk_rope_head_dim", std::to_string(c.rope)},
        {"v_head_dim", std::to_string(c.v_dim)},
        {"n_shared_experts", std::to_string(c.shared)},
        {"vocab_size", std::to_string(c.vocab)},
        {"n_group", "1"},
        {"norm_topk_prob", c.norm_topk ? "true" : "false"},
        {"eos_token_id", std::to_string(c.eos)},
        {"index_topk", std::to_string(c.index_topk)},
        {"index_n_heads", std::to_string(c.index_heads)},
        {"index_head_dim", std::to_string(c.index_dim)},
        {"rms_norm_eps", fmt_num(c.eps)},
        {"routed_scaling_factor", fmt_num(c.scaling)},
    };
    std::string theta = fmt_num(c.rope_theta);
    for (auto& s : o.sets) {
        if (s.first == "rope_theta") {  // read only inside rope_parameters
            theta = s.second;
            continue;
        }
        bool found = false;
        for (auto& e : kv)
            if (e.first == s.first) {
                e.second = s.second;
                found = true;
            }
        // A later --set of the same new key finds this entry and replaces it instead of adding a
        // second one.
        if (!found) kv.push_back(s);
    }
    std::string j = "{\n";
    // The comma after every entry is correct because rope_parameters always follows.
    for (auto& e : kv) j += "  \"" + e.first + "\": " + e.second + ",\n";
    j += "  \"rope_parameters\": {\"rope_theta\": " + theta + "}\n}\n";
    return j;
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) gen_die("orvgen: cannot create %s: %s\n", path.c_str(), strerror(errno));
    size_t w = fwrite(text.data(), 1, text.size(), f);
    // fclose is checked too, because buffered data may fail to reach the disk only then.
    if (w != text.size() || fclose(f) != 0) gen_die("orvgen: cannot write %s: %s\n", path.c_str(), strerror(errno));
}

void make_dirs(const std::string& dir) {
    // Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps a leading
    // slash from producing an empty path.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string p = dir.substr(0, i);
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) gen_die("orvgen: cannot create %s: %s\n", p.c_str(), strerror(errno));
    }
    // EEXIST is also reported when a plain file has the name, so the final path is checked
    // separately.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) gen_die("orvgen: %s is not a directory\n", dir.c_str());
}

// Shards of an earlier run would join this checkpoint's index.
void remove_old_shards(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) gen_die("orvgen: cannot open %s: %s\n", dir.c_str(), strerror(errno));
    // Names are collected first, so the directory does not change while readdir walks it.
    std::vector<std::string> old;
    for (struct dirent* e; (e = readdir(d));) {
        size_t n = strlen(e->d_name);
        // Matches by suffix alone, so any .safetensors file in the directory goes, whoever wrote
        // it. The length test keeps the pointer from starting before the name.
        if (n >= 12 && !strcmp(e->d_name + n - 12, ".safetensors")) old.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& p : old)
        if (unlink(p.c_str()) != 0) gen_die("orvgen: cannot remove %s: %s\n", p.c_str(), strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) gen_usage("%s", USAGE);
    const preset* ps = nullptr;
    for (const preset& p : PRESETS)
        if (!strcmp(p.name, argv[1])) ps = &p;
    if (!ps) gen_usage("orvgen: unknown preset '%s'\n%s", argv[1], USAGE);
    std::string dir = argv[2];
    // An empty name would turn the paths below into "/config.json" and the like, at the filesystem
    // root.
    if (dir.empty()) gen_usage("orvgen: empty output directory\n");
    opts o = parse_flags(argc, argv);

    gen_cfg c = ps->cfg;
    // The presets have even widths, so this makes all five odd and leaves packed rows with a
    // partly filled last byte: 41 columns at 4 bits take 21 bytes. --set still wins, as it is
    // applied later.
    if (o.odd) {
        c.hidden += 1;
        c.inter += 1;
        c.moe_inter -= 1;
        c.q_lora += 1;
        c.kv_lora -= 1;
    }
    int n_vocab = 0, eos = 0;
    std::string tok = gen_tokenizer_json(&n_vocab, &eos);
    c.vocab = n_vocab;
    c.eos = eos;
    // Must follow the tokenizer's values, or --set vocab_size would be overwritten.
    apply_shape_sets(o, c);
    // Runs after --set so that it sees the final layer count.
    if (o.all_dense && !was_set(o, "first_k_dense_replace")) c.dense_layers = c.layers;
    // Limits only the shape: tiny with --set first_k_dense_replace=10 builds 3 dense layers, but
    // config.json still says 10.
    if (c.dense_layers > c.layers) c.dense_layers = c.layers;
    c.mtp = !o.no_mtp;
    c.indexer = !o.no_indexer;
    o.layout.shards = o.shards ? o.shards : ps->shards;

    std::vector<gen_tensor> ts = gen_tensors(c, o.dtype, o.prequant, o.prequant_dense, o.dgu);
    int64_t total = 0;
    for (const gen_tensor& t : ts) total += t.size;
    if (total > MAX_BYTES) gen_die("orvgen: the checkpoint would take %lld bytes\n", (long long)total);

    make_dirs(dir);
    write_text(dir + "/config.json", config_json(c, o));
    write_text(dir + "/tokenizer.json", tok);
    // Has to precede the writer, since the suffix match would delete the new shards as well.
    remove_old_shards(dir);
    gen_write_shards(dir, ts, o.layout, o.brk, o.seed);
    return 0;
}
