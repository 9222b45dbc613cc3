// Median time to load a profile from a settings file with 10 profiles and a secrets file with
// 10 credentials.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/load.hpp"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
    char tmpl[] = "/tmp/kiv-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    std::ofstream settings(dir / "settings.toml");
    std::ofstream secrets(dir / "secrets.toml");
    settings << "default_profile_name = \"p3\"\n";
    for (int i = 0; i < 10; ++i) {
        settings
            << "# profile " << i << "\n[profiles.p" << i << "]\napi_url = \"https://api" << i
            << ".example.com/\"\nauth_server_name = \"s" << i << "\"\ncredentials_name = \"c" << i
            << "\"\n[profiles.p" << i << ".applications.pytarsk]\njyx_url = "
            << "\"http://127.0.0.1:5000\"\n[auth_servers.s" << i << "]\nclient_id = \"client" << i
            << "\"\nissuer = \"https://issuer" << i
            << ".example.com/oauth2/x\"\nscopes = [\"openid\", \"email\", \"offline_access\"]\n";
        secrets << "[credentials.c" << i << ".token_payload]\naccess_token = \""
                << std::string(argc > 2 ? std::atoi(argv[2]) : 900, 'a') << "\"\nrefresh_token = \""
                << std::string(60, 'r') << "\"\nupdated_at = \"2026-01-01T00:00:00.123Z\"\n";
    }
    settings.close();
    secrets.close();
    setenv("KIV_SETTINGS_FILE_PATH", (dir / "settings.toml").c_str(), 1);
    setenv("KIV_SECRETS_FILE_PATH", (dir / "secrets.toml").c_str(), 1);

    std::vector<double> micros;
    micros.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = kiv::load_settings_and_secrets(std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "load failed: %s\n", r.error().message().c_str());
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("load_settings_and_secrets: runs %d, median %.1f us, p10 %.1f us, p90 %.1f us\n",
                runs, micros[runs / 2], micros[runs / 10], micros[runs * 9 / 10]);
    std::filesystem::remove_all(dir);
}
