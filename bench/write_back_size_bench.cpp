// Token write-back into secrets files of growing size, each next to its floor: the same file
// read, written to a temporary file and renamed over itself. A write-back that grows faster than
// the file shows as a ratio that grows with the size.
//
// Usage: write_back_size_bench [--json]       rows for 1 KiB, 64 KiB and 1 MiB
//        write_back_size_bench once BYTES [N]  N write-backs into a file of BYTES, untimed (for
//                                              valgrind --tool=callgrind or /usr/bin/time -v)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/write_back.hpp"
#include "rows.hpp"
#include "rt/task.hpp"

namespace {

namespace fs = std::filesystem;

// A secrets file of about `bytes` bytes: many small credentials, the one written back last, so
// that every lookup of it has the whole file before it.
std::string secrets_text(std::size_t bytes, int* credentials) {
    std::string out = "# Secrets of the size benchmark.\n[credentials]\n\n";
    int n = 0;
    while (out.size() < bytes) {
        const std::string i = std::to_string(n++);
        out += "[credentials.c" + i + ".token_payload]\naccess_token = \"a" + i +
               "\"\nrefresh_token = \"r" + i + "\"\nupdated_at = \"2000-01-01T00:00:00Z\"\n\n";
    }
    *credentials = n;
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Fixture {
    fs::path dir;
    fs::path path;
    std::string target;  // the credential written back

    explicit Fixture(std::size_t bytes) {
        char pattern[] = "/tmp/kiv-wbsize-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::exit(2);
        dir = pattern;
        path = dir / "secrets.toml";
        int credentials = 0;
        std::ofstream(path, std::ios::binary) << secrets_text(bytes, &credentials);
        target = "c" + std::to_string(credentials - 1);
    }
    ~Fixture() { fs::remove_all(dir); }
};

// `n` write-backs, each one a new token (so that every one rewrites the file).
double write_backs(const Fixture& f, int n, int* counter) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string tag = std::to_string((*counter)++);
        kiv::OffsetDateTime now = kiv::utc_now();
        auto r = kiv::rt::block_on(kiv::write_tokens_to_secrets_file(
            now, f.path, f.target, kiv::SecretAccessToken("access-" + tag),
            kiv::SecretRefreshToken("refresh-" + tag)));
        if (!r) {
            std::fprintf(stderr, "write-back failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `n` bare replacements of the same file: read, write to a temporary file, rename.
double floors(const Fixture& f, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        std::string text = slurp(f.path);
        const fs::path temp = f.dir / ".floor.tmp";
        std::ofstream(temp, std::ios::binary) << text;
        fs::rename(temp, f.path);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string size_name(std::size_t bytes) {
    if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = kiv::bench::take_json_flag(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "once") == 0) {
        const Fixture f(std::strtoull(argv[2], nullptr, 10));
        int counter = 0;
        write_backs(f, argc > 3 ? std::atoi(argv[3]) : 1, &counter);
        return 0;
    }
    struct Size {
        std::size_t bytes;
        int per_round;
    };
    for (const Size s : {Size{1u << 10, 400}, Size{64u << 10, 60}, Size{1u << 20, 6}}) {
        const Fixture f(s.bytes);
        int counter = 0;
        write_backs(f, 1, &counter);  // warm-up: page cache, allocator
        std::vector<double> ratios, floor_ms, wb_ms;
        for (int round = 0; round < 7; ++round) {
            const double floor = floors(f, s.per_round);
            const double wb = write_backs(f, s.per_round, &counter);
            ratios.push_back(wb / floor);
            floor_ms.push_back(floor * 1e3 / s.per_round);
            wb_ms.push_back(wb * 1e3 / s.per_round);
        }
        const std::string name =
            "write-back into a " + size_name(s.bytes) + " secrets file / read + write + rename";
        if (json) {
            kiv::bench::print_row(name, ratios);
        } else {
            std::printf("%s: median %.2f (%.3f ms / %.3f ms)\n", name.c_str(),
                        kiv::bench::median_of(ratios), kiv::bench::median_of(wb_ms),
                        kiv::bench::median_of(floor_ms));
        }
    }
    return 0;
}
