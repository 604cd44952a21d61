// The GPU-enabled engine as a subprocess on the stand-in device: device
// selection at start-up with its refusals and messages, and whole runs that
// keep the CPU run's tokens with the backend on, with experts in VRAM and
// with injected device errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gen_fixture.h"
#include "support/proc.h"

namespace {

// Many cases depend on a switch being absent: the list without the backend, for instance, is
// refused only while TESK_CUDA is not set. A switch that changes start-up output or tokens
// therefore belongs in this list, or a value from the surrounding shell could alter the result.
const std::vector<std::string> CLEAN = {
    "SCORE", "SERVE", "SERVE_BATCH", "PROMPT", "STATS", "DRAFT", "PIN", "PIN_GB", "AUTOPIN", "RAM_GB", "CTX",
    "NGEN", "TEMP", "SEED", "ABSORB", "TOPK", "TOPP", "IDOT", "TESK_CUDA", "TESK_GPU", "TESK_GPUS", "CUDA_DENSE",
    "CUDA_EXPERT_GB", "CUDA_RELEASE_HOST", "PIN_FILL", "TESK_METAL", "TESK_CUDA_ATTN", "TESK_CUDA_PROFILE",
    "TESK_CUDA_ASYNC", "TESK_CUDA_TC_INT4", "TESK_CUDA_TC_MIN_ROWS", "TESK_CUDA_W4_PACKED", "TESK_CUDA_DUAL_PROJ",
    "ORV_STANDIN_DEVICES", "ORV_STANDIN_MEM_GB", "ORV_STANDIN_FAIL"};

// The case's own settings go after the bare names, so a switch can appear in both lists.
proc_result run_engine(const std::vector<std::string>& env) {
    std::vector<std::string> e = CLEAN;
    e.insert(e.end(), env.begin(), env.end());
    return run_proc({ORV_BIN}, e);
}

// The directory does not exist, so a run that gets through device selection stops at loading the
// model with status 1. Refused settings and devices end with status 2, which tells the two apart
// without needing a model.
const char* const SNAP_DIR = "/nonexistent-orv-gpu";
const std::string SNAP = std::string("SNAP=") + SNAP_DIR;
const std::string LOAD_FAIL = std::string(SNAP_DIR) + "/config.json: No such file or directory\n";
const std::string DEV0 = "[CUDA] device 0: stand-in device 0, 8.0 GB VRAM, sm_115\n";
const std::string DEV1 = "[CUDA] device 1: stand-in device 1, 8.0 GB VRAM, sm_115\n";
const std::string MODE = "[CUDA] mode: routed experts only (resident dense on CPU)";
const std::string UNAVAILABLE = "[CUDA] requested backend is unavailable\n";

// The whole error output is compared, so the order of the checks counts too. A repeated id is
// refused while the list is parsed, before a device line appears, whereas an unknown id is found
// only after device 0 has come up. Host copies are released by default with two devices and kept
// with one, unless CUDA_RELEASE_HOST says otherwise. Zero or negative sizes and CUDA_RELEASE_HOST
// alone do not count as a request for the backend.
TEST(GpuStartup, DeviceSelectionRefusalsAndMessages) {
    struct start_case {
        const char* name;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"default device 0", {SNAP, "TESK_CUDA=1"}, 1, DEV0 + MODE + "\n" + LOAD_FAIL},
        {"two devices release host copies", {SNAP, "TESK_CUDA=1", "TESK_GPUS=1, 0"}, 1,
         DEV1 + DEV0 + MODE + "; VRAM experts without host backing\n" + LOAD_FAIL},
        {"two devices, release off", {SNAP, "TESK_CUDA=1", "TESK_GPUS=0,1", "CUDA_RELEASE_HOST=0"}, 1,
         DEV0 + DEV1 + MODE + "\n" + LOAD_FAIL},
        {"one device, release on", {SNAP, "TESK_CUDA=1", "TESK_GPU=1", "CUDA_RELEASE_HOST=1"}, 1,
         DEV1 + MODE + "; VRAM experts without host backing\n" + LOAD_FAIL},
        {"dense tensors", {SNAP, "TESK_CUDA=1", "CUDA_DENSE=1"}, 1,
         DEV0 + "[CUDA] mode: routed experts + resident dense tensors\n" + LOAD_FAIL},
        {"both lists", {SNAP, "TESK_CUDA=1", "TESK_GPU=0", "TESK_GPUS=1"}, 2, "use TESK_GPU or TESK_GPUS, not both\n"},
        {"empty list", {SNAP, "TESK_CUDA=1", "TESK_GPUS="}, 2, "invalid TESK_GPUS: use a list such as 0,1,2\n"},
        {"repeated id", {SNAP, "TESK_CUDA=1", "TESK_GPU=0,0"}, 2, "invalid TESK_GPUS: use a list such as 0,1,2\n"},
        {"unknown device", {SNAP, "TESK_CUDA=1", "TESK_GPUS=0,5"}, 2,
         DEV0 + "[CUDA] invalid device 5 (available: 0..1)\n" + UNAVAILABLE},
        {"no device", {SNAP, "TESK_CUDA=1", "ORV_STANDIN_DEVICES=0"}, 2, "[CUDA] device discovery: no device\n" + UNAVAILABLE},
        {"stream creation fails", {SNAP, "TESK_CUDA=1", "ORV_STANDIN_FAIL=stream_create:0"}, 2,
         "[CUDA] stream creation: injected device error\n" + UNAVAILABLE},
        {"list without the backend", {SNAP, "TESK_GPU=0"}, 2, "TESK_GPU(S) requires TESK_CUDA=1\n"},
        {"empty list without the backend", {SNAP, "TESK_CUDA=0", "TESK_GPUS="}, 2, "TESK_GPU(S) requires TESK_CUDA=1\n"},
        {"dense without the backend", {SNAP, "TESK_CUDA=0", "CUDA_DENSE=1"}, 2, "CUDA_DENSE requires TESK_CUDA=1\n"},
        {"tier without the backend", {SNAP, "CUDA_EXPERT_GB=0.5"}, 2, "CUDA_EXPERT_GB requires TESK_CUDA=1\n"},
        {"list before dense", {SNAP, "TESK_GPU=1", "CUDA_DENSE=1"}, 2, "TESK_GPU(S) requires TESK_CUDA=1\n"},
        {"no request", {SNAP, "CUDA_DENSE=0", "CUDA_EXPERT_GB=-1", "CUDA_RELEASE_HOST=1"}, 1, LOAD_FAIL},
        {"METAL after the selection", {SNAP, "TESK_CUDA=1", "TESK_METAL=1"}, 2,
         DEV0 + MODE + "\nMETAL was requested, but this binary has no Metal backend; rebuild with: cmake -DORV_METAL=ON\n"},
    };
    for (const start_case& c : cases) {
        proc_result r = run_engine(c.env);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// Continuation text of plain generation: what follows the echoed prompt up
// to the report.
std::string continuation(const std::string& out) {
    size_t p = out.find("\nprompt: ");
    if (p == std::string::npos) return "<no prompt line>";
    // The search starts one past p because the match itself begins with a newline. With "\nprompt:
    // The river\nflows on\n---\n" echo is the newline after "river", and the result is "flows on".
    size_t echo = out.find('\n', p + 1);
    size_t bar = out.find("\n---\n", echo);
    // If echo was not found, the search for bar started at npos and failed as well, so both are
    // checked here before the subtraction.
    if (echo == std::string::npos || bar == std::string::npos) return "<no report>";
    return out.substr(echo + 1, bar - echo - 1);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(GpuEngine, SameTokensWithExpertsInVramAndAfterDeviceErrors) {
    const std::string dir = gen_model("tiny --prequant 8");
    ASSERT_FALSE(dir.empty());
    // The usage file goes next to the model directory, under a different name in each of the two
    // tests, so neither overwrites the other's.
    const std::string pin = dir + "/../gpu_usage";
    std::string usage;
    // One line for each of 3 x 8 = 24 experts, which is the 24 in the expected messages. The
    // counts fall from 100 to 93 with e, so the experts sharing an l have distinct counts.
    for (int l = 1; l <= 3; l++)
        for (int e = 0; e < 8; e++) usage += std::to_string(l) + " " + std::to_string(e) + " " + std::to_string(100 - e) + "\n";
    ASSERT_TRUE(write_file(pin, usage));
    // Float activations on the CPU as on the devices (the integer-dot path
    // quantizes them, which can flip a close greedy pick).
    const std::vector<std::string> base = {"SNAP=" + dir, "PROMPT=The river", "NGEN=12", "TEMP=0", "AUTOPIN=0",
                                           "IDOT=0"};
    // The plain CPU run is the reference: each case below adds only device settings to the same
    // base and must continue the prompt with the same text.
    proc_result cpu = run_engine(base);
    ASSERT_EQ(cpu.status, 0) << cpu.err;
    const std::string want = continuation(cpu.out);

    // Messages are matched as fragments because the runs print more than is listed. The 72
    // resident tensors are 3 for each of 24 experts. In the failure case malloc@0:10 lets ten
    // allocations through on device 0. A tensor takes two, data and scales, so an expert takes
    // six, and the eleventh allocation falls on the third tensor of the second expert. Device 0
    // keeps 1 expert and the other 23 go to device 1.
    struct run_case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> err_has;
        std::vector<std::string> out_has;
    } cases[] = {
        {"backend on, nothing resident", {"TESK_CUDA=1"}, {"[CUDA] resident set: 0 tensors, 0.00 GB VRAM\n"}, {}},
        {"all experts in VRAM on two devices, host copies dropped",
         {"TESK_CUDA=1", "TESK_GPUS=0,1", "PIN=" + pin, "PIN_GB=1", "CUDA_EXPERT_GB=1"},
         {"[CUDA] hot expert tier: 24/24 experts", "[CUDA]   device 0: 12 experts", "[CUDA]   device 1: 12 experts",
          "[PIN] placement: 24 VRAM + 0 RAM expert", "[CUDA] resident set: 72 tensors"},
         {"CUDA expert tier: 24 resident experts"}},
        {"a failed upload moves the rest to the other device",
         {"TESK_CUDA=1", "TESK_GPUS=0,1", "PIN=" + pin, "PIN_GB=1", "CUDA_EXPERT_GB=1", "ORV_STANDIN_FAIL=malloc@0:10"},
         {"[CUDA] tensor allocation: injected device error\n", "[CUDA] hot expert tier: 24/24 experts",
          "[CUDA]   device 0: 1 experts", "[CUDA]   device 1: 23 experts"},
         {}},
        {"dense tensors placed", {"TESK_CUDA=1", "CUDA_DENSE=1"}, {"[CUDA] mode: routed experts + resident dense tensors\n"}, {}},
    };
    for (const run_case& c : cases) {
        std::vector<std::string> env = base;
        env.insert(env.end(), c.env.begin(), c.env.end());
        proc_result r = run_engine(env);
        // Status 0 is required of the case with the injected fault too: a failed upload may change
        // the placement but must not end the run.
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(continuation(r.out), want) << c.name;
        for (const std::string& s : c.err_has) EXPECT_TRUE(has(r.err, s)) << c.name << ": " << s << "\n" << r.err;
        for (const std::string& s : c.out_has) EXPECT_TRUE(has(r.out, s)) << c.name << ": " << s << "\n" << r.out;
    }
}

// Dense products, expert groups and short-batch attention on two devices:
// the CPU run's tokens, also when groups, single products and attention
// calls fail on the devices.
TEST(GpuEngine, OffloadedProductsKeepTheTokens) {
    const std::string dir = gen_model("tiny --prequant 4");
    ASSERT_FALSE(dir.empty());
    const std::string pin = dir + "/../gpu_usage4";
    std::string usage;
    for (int l = 1; l <= 3; l++)
        for (int e = 0; e < 8; e++) usage += std::to_string(l) + " " + std::to_string(e) + " 9\n";
    ASSERT_TRUE(write_file(pin, usage));
    const std::vector<std::string> base = {"SNAP=" + dir, "PROMPT=The river", "NGEN=16", "TEMP=0", "AUTOPIN=0",
                                           "DRAFT=0", "IDOT=0"};
    proc_result cpu = run_engine(base);
    ASSERT_EQ(cpu.status, 0) << cpu.err;
    // These settings are shared by both cases, so the run with faults differs from the first only
    // in ORV_STANDIN_FAIL.
    const std::vector<std::string> gpu = {"TESK_CUDA=1", "TESK_GPUS=0,1", "CUDA_DENSE=1", "TESK_CUDA_ATTN=1",
                                          "PIN=" + pin, "PIN_GB=1", "CUDA_EXPERT_GB=1"};
    // Each entry of fail names an operation, a kernel, the launches to let through and the
    // launches to fail. The grouped kernel fails from its first launch, quant_matmul fails three
    // times after 20 good launches, and attention twice after 3. The last two therefore break in
    // the middle of a run, when earlier results have already come from the devices. In the first
    // case 97 tensors are the 72 of the experts plus 25 placed by CUDA_DENSE=1.
    struct run_case {
        const char* name;
        const char* fail;  // ORV_STANDIN_FAIL
        std::vector<std::string> err_has;
    } cases[] = {
        {"everything on the devices", "", {"[CUDA] expert groups: ", "[CUDA] resident set: 97 tensors"}},
        {"device errors everywhere",
         "launch=grouped_hidden_w4_dual:0:100000,launch=quant_matmul:20:3,launch=attention_absorb_kernel:3:2",
         {"[CUDA] expert group launch: injected device error\n", "[CUDA] attention absorb launch: injected device error\n",
          "[CUDA] matmul launch: injected device error\n", "disabled after an error; falling back to CPU\n"}},
    };
    for (const run_case& c : cases) {
        std::vector<std::string> env = base;
        env.insert(env.end(), gpu.begin(), gpu.end());
        env.push_back(std::string("ORV_STANDIN_FAIL=") + c.fail);
        proc_result r = run_engine(env);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        // Equal text here means that the work taken over by the CPU after an error gives the same
        // greedy picks as the run without devices.
        EXPECT_EQ(continuation(r.out), continuation(cpu.out)) << c.name;
        for (const std::string& h : c.err_has) EXPECT_TRUE(has(r.err, h)) << c.name << ": " << h << "\n" << r.err;
    }
}

}  // namespace
