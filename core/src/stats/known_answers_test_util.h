// Reader of the generator's known-answer table, shared by the native tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::stats::testing {

struct KnownAnswer {
    std::string op;
    std::vector<std::string> args;    ///< fields between the op and the colon
    std::vector<std::string> values;  ///< fields after the colon
    int line = 0;
};

inline std::vector<KnownAnswer> read_known_answers() {
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/core/src/stats/rng_known_answers.txt");
    std::vector<KnownAnswer> rows;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (text.empty() || text[0] == '#') continue;
        KnownAnswer row;
        row.line = line;
        std::istringstream fields(text);
        fields >> row.op;
        std::string f;
        bool after = false;
        while (fields >> f) {
            if (f == ":") {
                after = true;
            } else {
                (after ? row.values : row.args).push_back(f);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::uint64_t hex_u64(const std::string& s) { return std::stoull(s, nullptr, 16); }
inline std::uint64_t dec_u64(const std::string& s) { return std::stoull(s, nullptr, 10); }

inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// FNV-1a over the little-endian bytes of each value's bit pattern.
inline std::uint64_t fnv1a64(const std::vector<double>& values) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (double v : values) {
        std::uint64_t b = bits_of(v);
        for (int i = 0; i < 8; ++i) {
            h = (h ^ ((b >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
        }
    }
    return h;
}

}  // namespace korvel::stats::testing
