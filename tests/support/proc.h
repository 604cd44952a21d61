// Runs a program as a subprocess and captures what it prints.
#pragma once
#include <string>
#include <vector>

struct proc_result {
    int status;       // exit status, or 128 + signal number when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// env: "NAME=value" entries added to (or replacing in) this process's
// environment; "NAME" alone removes NAME. TESK_NO_OMP_TUNE=1 is always set
// unless env removes it, and OMP_NUM_THREADS=2 unless the environment or env sets it. input is written to the child's standard input.
proc_result run_proc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = "");

// A fresh directory under the process's temporary root (removed at exit).
std::string make_temp_dir(const std::string& tag);
// Writes a whole file; returns false on failure.
bool write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
