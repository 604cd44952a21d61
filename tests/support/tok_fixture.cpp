/*
 * Loads a directory's tokenizer.json on first request, keeps it for later calls, and encodes text
 * with it.
 */
#include "support/tok_fixture.h"

#include <cstdlib>
#include <map>

#include "frontend/tok.h"

const tokenizer* dir_tokenizer(const std::string& dir) {
    static std::map<std::string, tokenizer*> loaded;
    // A reference into the map, so assigning tk below also fills the cache.
    tokenizer*& tk = loaded[dir];
    if (!tk) {
        tk = (tokenizer*)calloc(1, sizeof(tokenizer));
        tok_load(tk, (dir + "/tokenizer.json").c_str());
    }
    return tk;
}

std::vector<int32_t> encode_text(const tokenizer* tk, const std::string& text) {
    std::vector<int32_t> ids(text.size() + 16);
    ids.resize((size_t)tok_encode(tk, text.data(), (int64_t)text.size(), ids.data(), (int32_t)ids.size()));
    return ids;
}
