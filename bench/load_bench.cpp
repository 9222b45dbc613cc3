// Loading a profile from a settings file with N profiles (and as many authorization servers) and
// a secrets file with N credentials.
//
// Usage: load_bench [runs=5000] [token_length=900]   median time at 10 profiles
//        load_bench --json                           the row of `make bench`: the cost per
//                                                    profile at 1,000 profiles over that at 10
//        load_bench once PROFILES [N]                N loads, untimed (for callgrind)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "rows.hpp"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path dir;

    Files(int profiles, int token_length) {
        char tmpl[] = "/tmp/kiv-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream settings(dir / "settings.toml");
        std::ofstream secrets(dir / "secrets.toml");
        settings << "default_profile_name = \"p3\"\n";
        for (int i = 0; i < profiles; ++i) {
            settings << "# profile " << i << "\n[profiles.p" << i << "]\napi_url = \"https://api"
                     << i << ".example.com/\"\nauth_server_name = \"s" << i
                     << "\"\ncredentials_name = \"c" << i << "\"\n[profiles.p" << i
                     << ".applications.pytarsk]\njyx_url = "
                     << "\"http://127.0.0.1:5000\"\n[auth_servers.s" << i
                     << "]\nclient_id = \"client" << i << "\"\nissuer = \"https://issuer" << i
                     << ".example.com/oauth2/x\"\nscopes = [\"openid\", \"email\", "
                        "\"offline_access\"]\n";
            secrets << "[credentials.c" << i << ".token_payload]\naccess_token = \""
                    << std::string(token_length, 'a') << "\"\nrefresh_token = \""
                    << std::string(60, 'r') << "\"\nupdated_at = \"2026-01-01T00:00:00.123Z\"\n";
        }
        settings.close();
        secrets.close();
    }
    ~Files() { fs::remove_all(dir); }

    void use() const {
        setenv("KIV_SETTINGS_FILE_PATH", (dir / "settings.toml").c_str(), 1);
        setenv("KIV_SECRETS_FILE_PATH", (dir / "secrets.toml").c_str(), 1);
    }
};

double load_seconds(const Files& files, int runs) {
    files.use();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        auto r = kiv::load_settings_and_secrets(std::nullopt);
        if (!r) {
            std::fprintf(stderr, "load failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool json = kiv::bench::take_json_flag(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "once") == 0) {
        const Files files(std::atoi(argv[2]), 900);
        load_seconds(files, argc > 3 ? std::atoi(argv[3]) : 1);
        return 0;
    }
    if (json) {
        // Interleaved: each round loads the small files 100 times and the large ones once, so
        // that both see the same machine.
        const Files small(10, 900);
        const Files large(1000, 900);
        load_seconds(small, 10);
        load_seconds(large, 1);
        std::vector<double> ratios;
        for (int round = 0; round < 9; ++round) {
            const double per_small = load_seconds(small, 100) / (100 * 10);
            const double per_large = load_seconds(large, 1) / 1000;
            ratios.push_back(per_large / per_small);
        }
        kiv::bench::print_row("load_profile: cost per profile at 1,000 profiles / at 10", ratios);
        return 0;
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
    const Files files(10, argc > 2 ? std::atoi(argv[2]) : 900);
    std::vector<double> micros;
    micros.reserve(runs);
    for (int i = 0; i < runs; ++i) micros.push_back(load_seconds(files, 1) * 1e6);
    std::sort(micros.begin(), micros.end());
    std::printf("load_settings_and_secrets: runs %d, median %.1f us, p10 %.1f us, p90 %.1f us\n",
                runs, micros[runs / 2], micros[runs / 10], micros[runs * 9 / 10]);
}
