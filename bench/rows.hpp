// The rows a benchmark contributes to `make bench`'s table: one JSON line per row,
// {"name": ..., "ratio_median": ..., "ratio_min": ..., "ratio_max": ...}, each ratio taken from
// one round of an interleaved run (the thing measured over its floor or peer in that round).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/base64.hpp"

namespace kiv::bench {

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void print_row(const std::string& name, const std::vector<double>& ratios) {
    if (ratios.empty()) return;
    std::string escaped;
    for (char c : name) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    std::printf(
        "{\"name\": \"%s\", \"ratio_median\": %.4f, \"ratio_min\": %.4f, \"ratio_max\": %.4f}\n",
        escaped.c_str(), median_of(ratios), *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
}

// True when argv holds "--json"; the flag is taken out of argv so positional arguments stay.
inline bool take_json_flag(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    }
    return false;
}

// A JWT-shaped access token (unsigned: only its claims are read) expiring `offset` seconds from
// now.
inline std::string make_jwt(std::int64_t offset) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return base64url_encode_nopad(R"({"alg":"RS256","typ":"JWT"})") + "." +
           base64url_encode_nopad(R"({"sub":"bench-user","aud":"api","exp":)" +
                                  std::to_string(now + offset) + "}") +
           "." + std::string(342, 's');
}

}  // namespace kiv::bench
