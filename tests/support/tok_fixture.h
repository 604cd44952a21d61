// Tokenizers of generated checkpoints, loaded in the test process.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct tokenizer;

// The tokenizer of model directory dir, loaded once per directory.
const tokenizer* dir_tokenizer(const std::string& dir);
// Every id of text.
std::vector<int32_t> encode_text(const tokenizer* tk, const std::string& text);
