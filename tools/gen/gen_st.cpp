// Shard files: tensor placement, headers, parallel data writes and the
// deliberate damage of the --break options.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/gen/gen.h"

namespace {

// Turns a list of tensor descriptions into safetensors shard files. gen_write_shards first alters
// the list for the requested damage, then splits it over the shards; plan_shard fixes each shard's
// offsets and header, open_shard creates the file, and write_data fills in the rows from several
// threads. Placement stores shard and off in the tensors themselves and the writers read them
// there, so neither may change once data writing starts. The threads share the tensors, plans and
// descriptors read-only plus one atomic job counter, and write disjoint byte ranges. Truncation
// has to come after they are joined.
const int64_t GAP = 64;            // bytes between tensors in the gaps layout
const int64_t DIRECT_BLOCK = 4096; // expert triples start 100 bytes into a block
const int64_t DIRECT_SKEW = 100;

// Smallest multiple of a not below x, for x > -a: round_up(73, 8) = 80 / 8 * 8 = 80. place can
// pass a slightly negative x, such as 72 - 100 = -28 with a = 4096, which gives 0.
int64_t round_up(int64_t x, int64_t a) { return (x + a - 1) / a * a; }

const char* dtype_name(int dt) {
    switch (dt) {
    case ST_DT_BF16: return "BF16";
    case ST_DT_F16: return "F16";
    case ST_DT_F32: return "F32";
    default: return "U8";
    }
}

// Filled in stages: assign_shards sets path and order, plan_shard the remaining fields, and
// open_shard then reads them. Offsets here are absolute file positions; only the rendered header
// counts from data_start.
struct shard_plan {
    std::string path;
    std::vector<int> order;  // tensor indices in file order
    std::string header;      // padded JSON
    int64_t data_start = 0;  // 8 + header length
    // End of the last placed tensor; equals data_start when the shard holds none.
    int64_t file_size = 0;
    std::vector<std::pair<int64_t, int64_t>> gaps;  // [begin, end) filled with 0xFF
};

// pwrite may store fewer bytes than asked, so this loops until n is used up. The explicit offset
// leaves the descriptor's file position alone, which lets several threads write through one
// descriptor.
void pwrite_all(int fd, const void* p, int64_t n, int64_t off, const std::string& path) {
    const char* c = (const char*)p;
    while (n > 0) {
        ssize_t w = pwrite(fd, c, (size_t)std::min<int64_t>(n, 1 << 30), off);
        if (w < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as EIO; looping on it could spin forever.
        if (w <= 0) gen_die("orvgen: cannot write %s: %s\n", path.c_str(), strerror(w < 0 ? errno : EIO));
        c += w;
        n -= w;
        off += w;
    }
}

// Places the shard's tensors for a data area starting at d (absolute).
void place(std::vector<gen_tensor>& ts, shard_plan& sp, int kind, int64_t d) {
    // plan_shard calls this again with a larger d, so gaps from the previous pass must go.
    sp.gaps.clear();
    int64_t pos = d;
    int prev = -1;
    for (int i : sp.order) {
        gen_tensor& t = ts[(size_t)i];
        // True when the tensor placed just before belongs to the same expert. Companions carry
        // chain -1 and so never follow.
        bool follows = prev >= 0 && t.chain >= 0 && ts[(size_t)prev].chain == t.chain;
        int64_t off;
        if (follows && kind != GL_GAPS) {
            off = pos;  // an expert's tensors lie back to back
        } else if (kind == GL_GAPS) {
            // The gap is at least 64 bytes plus up to 7 for alignment: pos 1001 gives
            // round_up(1065, 8) = 1072, a gap of 71 bytes. It applies within an expert too.
            off = round_up(pos + GAP, 8);
            sp.gaps.push_back({pos, off});
        } else if (kind == GL_UNALIGNED) {
            // First position at or after pos that is 1 past a multiple of 8: pos 80 and 81 both
            // give 81, pos 82 gives 89.
            off = round_up(pos - 1, 8) + 1;
        } else if (kind == GL_DIRECT && t.chain >= 0) {
            // Only the first tensor of an expert gets here, as the others take the back-to-back
            // branch. With pos 5000, 4900 rounds up to 8192 and the expert starts at 8292, 100
            // bytes into its block.
            off = round_up(pos - DIRECT_SKEW, DIRECT_BLOCK) + DIRECT_SKEW;
            if (off < pos) off += DIRECT_BLOCK;
        } else {
            off = round_up(pos, 8);
        }
        t.off = off;
        pos = off + t.size;
        prev = i;
    }
    sp.file_size = pos;
}

// Returns the JSON without padding. Offsets are relative to the data area, so place must have run
// for this shard with the same data_start.
std::string render_header(const std::vector<gen_tensor>& ts, const shard_plan& sp, const std::string& bad_offsets) {
    std::string h = "{\"__metadata__\":{\"format\":\"pt\"}";
    int64_t data_len = sp.file_size - sp.data_start;
    char buf[128];
    for (int i : sp.order) {
        const gen_tensor& t = ts[(size_t)i];
        int64_t b = t.off - sp.data_start, e = b + t.size;
        if (t.name == bad_offsets) {  // lies wholly past the end of the data area
            // Only the header entry moves; t.off keeps the real position and the data is still
            // written there. With a data area of 1000 bytes, a 200-byte tensor is listed as
            // [1008,1208).
            b = data_len + 8;
            e = b + t.size;
        }
        h += ",\"" + t.name + "\":{\"dtype\":\"" + dtype_name(t.dtype) + "\",\"shape\":[";
        for (size_t k = 0; k < t.shape.size(); k++) {
            snprintf(buf, sizeof buf, "%s%lld", k ? "," : "", (long long)t.shape[k]);
            h += buf;
        }
        snprintf(buf, sizeof buf, "],\"data_offsets\":[%lld,%lld]}", (long long)b, (long long)e);
        h += buf;
    }
    h += "}";
    return h;
}

// Header length and data start depend on each other: the offsets' digits change the length, and
// the length moves the data. So this guesses a start, lays out, renders, and retries with a larger
// start until the header fits. Each retry raises d, and d stays a multiple of 8. A need of 1003
// against d = 72 retries with 1008; if need is then still 1003, 5 spaces are appended.
void plan_shard(std::vector<gen_tensor>& ts, shard_plan& sp, int kind, const std::string& bad_offsets) {
    int64_t d = 8 + 64;
    for (;;) {
        sp.data_start = d;
        // Rewrites off in every tensor of the shard, so the last pass leaves the offsets the
        // header shows.
        place(ts, sp, kind, d);
        std::string h = render_header(ts, sp, bad_offsets);
        int64_t need = 8 + (int64_t)h.size();
        if (need <= d) {
            h.append((size_t)(d - need), ' ');  // padding keeps the data area 8-aligned
            sp.header = h;
            return;
        }
        d = round_up(need, 8);
    }
}

// Omitted tensors are flagged, not erased, because parent and companion are indices into this
// list.
void apply_breaks_on_list(std::vector<gen_tensor>& ts, const gen_break_opts& bo) {
    for (const std::string& m : bo.missing) {
        bool found = false;
        for (gen_tensor& t : ts)
            if (t.name == m) t.omit = found = true;
        if (!found) gen_die("orvgen: --break missing=%s: no such tensor\n", m.c_str());
    }
    if (!bo.shape.empty()) {
        gen_tensor* t = nullptr;
        for (gen_tensor& x : ts)
            if (x.name == bo.shape) t = &x;
        // A companion is refused as well as an unknown name.
        if (!t || t->parent >= 0) gen_die("orvgen: --break shape=%s: no such tensor\n", bo.shape.c_str());
        // Shape and size are recomputed with cols, so the file stays consistent in itself and
        // differs only from the shape a reader expects.
        t->cols += 1;
        if (t->qbits) {
            // The last stored dimension of a packed tensor is its bytes per row, not its column
            // count.
            t->shape.back() = gen_packed_stride(t->cols, t->qbits);
            t->size = t->rows * t->shape.back();
        } else {
            t->shape.back() += 1;
            t->size = t->rows * t->cols * (t->dtype == ST_DT_F32 ? 4 : 2);
        }
    }
}

// Units that never straddle two shards: a tensor with its ".qs" companion,
// or an expert's tensors with theirs.
std::vector<std::vector<int>> units_of(const std::vector<gen_tensor>& ts) {
    // Relies on list order: a unit's members must be neighbours. A quantized expert gives three
    // weights sharing a chain, then three companions whose parents are already in u, so a unit of
    // six. A tensor fitting neither test starts the next unit.
    std::vector<std::vector<int>> units;
    for (size_t i = 0; i < ts.size();) {
        std::vector<int> u = {(int)i};
        size_t j = i + 1;
        for (; j < ts.size(); j++) {
            const gen_tensor& t = ts[j];
            bool same_chain = t.chain >= 0 && t.chain == ts[i].chain;
            bool companion = t.parent >= 0 && std::find(u.begin(), u.end(), t.parent) != u.end();
            if (!same_chain && !companion) break;
            u.push_back((int)j);
        }
        units.push_back(u);
        i = j;
    }
    return units;
}

// Rows [r0, r1) of tensor t, the share one thread takes at a time.
struct work {
    int t;
    int64_t r0, r1;
};

// Generates the rows of one job in memory, then stores them with a single write per tensor. The
// three vectors are scratch space owned by the calling thread and reused between jobs.
void write_rows(const std::vector<gen_tensor>& ts, const std::vector<int>& fds, const std::vector<shard_plan>& sps,
                const work& w, uint64_t seed, std::vector<float>& row, std::vector<uint8_t>& out,
                std::vector<float>& scales) {
    const gen_tensor& t = ts[(size_t)w.t];
    int fd = fds[(size_t)t.shard];
    const std::string& path = sps[(size_t)t.shard].path;
    row.resize((size_t)std::max<int64_t>(t.cols, 1));
    int64_t n = w.r1 - w.r0;
    if (t.qbits) {
        int64_t stride = gen_packed_stride(t.cols, t.qbits);
        out.resize((size_t)(n * stride));
        scales.resize((size_t)n);
        for (int64_t r = w.r0; r < w.r1; r++) {
            gen_row(t, r, seed, row.data());
            gen_quant_row(row.data(), t.cols, t.qbits, out.data() + (r - w.r0) * stride, &scales[(size_t)(r - w.r0)]);
        }
        // The rows are quantized even when the weight is omitted, because the scales for its
        // companion come out of that step.
        if (!t.omit) pwrite_all(fd, out.data(), n * stride, t.off + w.r0 * stride, path);
        if (t.companion >= 0 && !ts[(size_t)t.companion].omit) {
            const gen_tensor& q = ts[(size_t)t.companion];
            // One F32 scale per row, so rows r0 to r1 take the bytes from 4 * r0 up to 4 * r1 of
            // the companion, and jobs on the same weight never overlap there.
            std::vector<uint8_t> sb((size_t)(4 * n));
            for (int64_t i = 0; i < n; i++) gen_store(scales[(size_t)i], ST_DT_F32, sb.data() + 4 * i);
            pwrite_all(fds[(size_t)q.shard], sb.data(), 4 * n, q.off + 4 * w.r0, sps[(size_t)q.shard].path);
        }
        return;
    }
    int64_t es = t.dtype == ST_DT_F32 ? 4 : 2;
    int64_t rb = t.cols * es;
    out.resize((size_t)(n * rb));
    for (int64_t r = w.r0; r < w.r1; r++) {
        gen_row(t, r, seed, row.data());
        uint8_t* o = out.data() + (r - w.r0) * rb;
        for (int64_t c = 0; c < t.cols; c++) gen_store(row[(size_t)c], t.dtype, o + c * es);
    }
    pwrite_all(fd, out.data(), n * rb, t.off + w.r0 * rb, path);
}

// Consecutive units of about equal bytes per shard.
std::vector<shard_plan> assign_shards(const std::string& dir, std::vector<gen_tensor>& ts, int ns) {
    std::vector<shard_plan> sps((size_t)ns);
    char name[64];
    for (int s = 0; s < ns; s++) {
        snprintf(name, sizeof name, "/model-%05d-of-%05d.safetensors", s + 1, ns);
        sps[(size_t)s].path = dir + name;
    }
    int64_t total = 0, cum = 0;
    for (const gen_tensor& t : ts)
        if (!t.omit) total += t.size;
    for (const std::vector<int>& u : units_of(ts)) {
        // The shard follows from the bytes placed before this unit: with 4 shards and total 100,
        // cum 60 gives 60 * 4 / 100 = 2. The minimum catches units reached when cum already equals
        // total, and the 128-bit product avoids overflow. A unit is never split, so a large one
        // can leave a later shard empty.
        int s = total > 0 ? (int)std::min<int64_t>(ns - 1, (int64_t)((__int128)cum * ns / total)) : 0;
        for (int i : u) {
            // Set for omitted tensors too, since write_rows looks up descriptor and path by shard
            // before it tests omit.
            ts[(size_t)i].shard = s;
            if (ts[(size_t)i].omit) continue;
            sps[(size_t)s].order.push_back(i);
            cum += ts[(size_t)i].size;
        }
    }
    return sps;
}

// Creates the file with its header length, header, size and gap filling.
int open_shard(const shard_plan& sp, bool bad_hlen) {
    int fd = open(sp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) gen_die("orvgen: cannot create %s: %s\n", sp.path.c_str(), strerror(errno));
    // The damaged length is one more than the whole file, so the header would end past the last
    // byte.
    uint64_t hl = bad_hlen ? (uint64_t)sp.file_size + 1 : (uint64_t)sp.header.size();
    uint8_t le[8];
    // Least significant byte first: a length of 300 is stored as 2C 01 and six zero bytes.
    for (int k = 0; k < 8; k++) le[k] = (uint8_t)(hl >> (8 * k));
    pwrite_all(fd, le, 8, 0, sp.path);
    pwrite_all(fd, sp.header.data(), (int64_t)sp.header.size(), 8, sp.path);
    // Gives the file its full size before any data arrives; alignment bytes that nobody writes
    // read as zero.
    if (ftruncate(fd, sp.file_size) != 0) gen_die("orvgen: cannot size %s: %s\n", sp.path.c_str(), strerror(errno));
    for (auto& g : sp.gaps) {
        std::vector<uint8_t> ff((size_t)(g.second - g.first), 0xFF);  // NaN as BF16: a read across a gap shows
        pwrite_all(fd, ff.data(), (int64_t)ff.size(), g.first, sp.path);
    }
    return fd;
}

// Rows in jobs of about 1 MB; the split does not depend on the thread count.
void write_data(const std::vector<gen_tensor>& ts, const std::vector<int>& fds, const std::vector<shard_plan>& sps,
                uint64_t seed) {
    std::vector<work> jobs;
    for (size_t i = 0; i < ts.size(); i++) {
        const gen_tensor& t = ts[i];
        // Companions are written with their weights, also when the weight is left out.
        bool wanted = !t.omit || (t.companion >= 0 && !ts[(size_t)t.companion].omit);
        // A companion gets no job of its own, as its values exist only while its weight is being
        // quantized.
        if (!wanted || t.parent >= 0) continue;
        int64_t rb = std::max<int64_t>(1, t.size / std::max<int64_t>(1, t.rows));
        // Rows per job, at least one: 4096-byte rows give 256 per job, while a row above 1 MB is a
        // job by itself.
        int64_t per = std::max<int64_t>(1, (int64_t)(1 << 20) / rb);
        for (int64_t r = 0; r < t.rows; r += per) jobs.push_back({(int)i, r, std::min(t.rows, r + per)});
    }
    std::atomic<size_t> next{0};
    // hardware_concurrency may return 0 when the count is unknown; the outer maximum turns that
    // into one thread.
    unsigned nt = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    if (jobs.size() < 8) nt = 1;
    auto worker = [&]() {
        std::vector<float> row, scales;
        std::vector<uint8_t> out;
        // fetch_add hands out each index once, so no job is done twice and the order of completion
        // does not matter.
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();) write_rows(ts, fds, sps, jobs[j], seed, row, out, scales);
    };
    std::vector<std::thread> th;
    // Starts nt - 1 threads, as the calling thread runs the worker as well.
    for (unsigned k = 1; k < nt; k++) th.emplace_back(worker);
    worker();
    for (std::thread& t : th) t.join();
}

}  // namespace

// Changes ts: omit, cols, shape and size through the breaks, then shard and off through placement.
// lo.shards must be at least 1, because ns - 1 is used as an index.
void gen_write_shards(const std::string& dir, std::vector<gen_tensor>& ts, const gen_layout_opts& lo,
                      const gen_break_opts& bo, uint64_t seed) {
    // Must precede assign_shards, which reads the sizes and omit flags set here.
    apply_breaks_on_list(ts, bo);
    int ns = lo.shards;
    std::vector<shard_plan> sps = assign_shards(dir, ts, ns);
    std::string bad_offsets = bo.offsets ? "model.embed_tokens.weight" : "";
    if (bo.offsets) {
        bool found = false;
        // An omitted tensor has no header entry to damage, so it counts as absent.
        for (const gen_tensor& t : ts) found = found || (t.name == bad_offsets && !t.omit);
        if (!found) gen_die("orvgen: --break offsets: %s is not in the checkpoint\n", bad_offsets.c_str());
    }
    std::vector<int> fds((size_t)ns);
    for (int s = 0; s < ns; s++) {
        plan_shard(ts, sps[(size_t)s], lo.kind, bad_offsets);
        fds[(size_t)s] = open_shard(sps[(size_t)s], bo.hlen && s == 0);
    }
    write_data(ts, fds, sps, seed);
    if (bo.truncated) {
        // The last shard loses the second half of its last tensor (at least one byte).
        shard_plan& sp = sps[(size_t)ns - 1];
        int64_t cut = 1;
        // A 7-byte tensor loses 7 - 3 = 4 bytes. If the last shard has no tensors, the single byte
        // comes off the end of its header.
        if (!sp.order.empty()) {
            int64_t sz = ts[(size_t)sp.order.back()].size;
            cut = std::max<int64_t>(1, sz - sz / 2);
        }
        // Done after write_data, since a later pwrite would extend the file again. The header
        // keeps describing the full size.
        if (ftruncate(fds[(size_t)ns - 1], sp.file_size - cut) != 0)
            gen_die("orvgen: cannot truncate %s: %s\n", sp.path.c_str(), strerror(errno));
    }
    // A delayed write error may surface only at close, so its result is checked too.
    for (int s = 0; s < ns; s++)
        if (close(fds[(size_t)s]) != 0) gen_die("orvgen: cannot write %s: %s\n", sps[(size_t)s].path.c_str(), strerror(errno));
}
