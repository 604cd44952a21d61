// Generated checkpoints for tests: orvgen writes each distinct request once
// per test process into its temporary root.
#pragma once
#include <string>

// args: the preset followed by generator flags, e.g. "tiny --no-mtp --seed 7".
// Runs `orvgen <preset> <dir> <flags...>` and returns dir; a generator
// failure fails the calling test with its standard error.
std::string gen_model(const std::string& args);
