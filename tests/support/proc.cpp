/*
 * Runs test programs as subprocesses and gives tests scratch directories and whole-file reads and
 * writes. run_proc builds the child's environment, forks, then serves the child's standard streams
 * from one poll loop until both outputs end, and finally reaps the child. make_temp_dir creates a
 * per-process root on first use and registers the exit handler that removes it; later calls add
 * numbered subdirectories under that root.
 */
#include "support/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

// Layers three sources in a map, later ones winning: the inherited environment, the two defaults,
// then env. With OMP_NUM_THREADS=8 inherited, the default 2 is skipped, while OMP_NUM_THREADS=4 in
// env still replaces the 8.
static std::vector<std::string> child_env(const std::vector<std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        size_t eq = s.find('=');
        if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    vars["TESK_NO_OMP_TUNE"] = "1";
    // Many tests run at once; the engine's own thread count is set per test when it matters.
    if (!vars.count("OMP_NUM_THREADS")) vars["OMP_NUM_THREADS"] = "2";
    for (const std::string& s : env) {
        size_t eq = s.find('=');
        if (eq == std::string::npos)
            vars.erase(s);
        else
            vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (auto& kv : vars) out.push_back(kv.first + "=" + kv.second);
    return out;
}

proc_result run_proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input) {
    proc_result r{-1, "", ""};
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) return r;
    std::vector<std::string> envs = child_env(env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // A write end of its own input left open here would keep the child from ever seeing end of
        // file on it.
        close(pin[1]);
        close(pout[0]);
        close(perr[0]);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back((char*)s.c_str());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back((char*)s.c_str());
        e.push_back(nullptr);
        // execve does no PATH search, so argv[0] must be a path. If it fails, the child exits with
        // status 127.
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    // If the parent kept the child's ends open, the output pipes would never report end of file
    // and the loop below would not finish.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    // This setting is process-wide and stays in force. A child that quits before reading its input
    // then causes an EPIPE error here instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(pin[1]);
        pin[1] = -1;
    }
    fcntl(pout[0], F_SETFL, O_NONBLOCK);
    fcntl(perr[0], F_SETFL, O_NONBLOCK);
    if (pin[1] >= 0) fcntl(pin[1], F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    char buf[65536];
    // Input and outputs are served together, because writing all the input first could deadlock
    // once the child blocks on a full output pipe.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int nf = 0;
        if (out_open) fds[nf++] = {pout[0], POLLIN, 0};
        if (err_open) fds[nf++] = {perr[0], POLLIN, 0};
        if (pin[1] >= 0) fds[nf++] = {pin[1], POLLOUT, 0};
        if (poll(fds, nf, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < nf; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == pin[1]) {
                ssize_t w = write(pin[1], input.data() + written, input.size() - written);
                if (w > 0) written += (size_t)w;
                // A write error such as EPIPE counts the input as done, so the pipe is closed
                // below while output is still collected.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size()) {
                    close(pin[1]);
                    pin[1] = -1;
                }
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (fds[i].fd == pout[0] ? r.out : r.err).append(buf, (size_t)n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == pout[0]) out_open = false;
                else err_open = false;
            }
        }
    }
    if (pin[1] >= 0) close(pin[1]);
    close(pout[0]);
    close(perr[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

static std::string g_temp_root;
static pid_t g_temp_owner = 0;

// Death-test children exit through the same handlers: only the process that
// made the root may remove it.
static void remove_temp_root() {
    if (g_temp_root.empty() || getpid() != g_temp_owner) return;
    std::string cmd = "rm -rf '" + g_temp_root + "'";
    if (system(cmd.c_str())) {
    }
}

std::string make_temp_dir(const std::string& tag) {
    if (g_temp_root.empty()) {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvtest.XXXXXX";
        // mkdtemp fills in the X characters in place, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back(0);
        if (!mkdtemp(b.data())) return "";
        g_temp_root = b.data();
        g_temp_owner = getpid();
        atexit(remove_temp_root);
    }
    static int seq = 0;
    std::string d = g_temp_root + "/" + tag + "." + std::to_string(seq++);
    mkdir(d.c_str(), 0755);
    return d;
}

bool write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    f.write(data.data(), (std::streamsize)data.size());
    return (bool)f;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
