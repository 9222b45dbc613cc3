// Stress run of the token write-back: several processes write tokens back into one secrets file
// at the same time while a reader reads it in a tight loop. Every read must see a complete file
// that parses and still holds everything around the written keys.
//
// With --json it runs a few rounds, each next to its floor (the same number of bare atomic
// replacements of the file, read + write to a temporary file + rename, in one process), and
// prints the ratio of the wall times as a row of `make bench`'s table.
//
// Usage: write_back_stress [--json] [writers=8] [writes_per_writer=200]
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/write_back.hpp"
#include "rows.hpp"
#include "rt/task.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kInitial =
    "# Secrets of the stress run: this comment and the entries around the edited one must\n"
    "# survive every write.\n\n"
    "[credentials.before.client_credentials]\nclient_id = \"id\"\nclient_secret = \"s\"\n\n"
    "[credentials.c.token_payload]\naccess_token = \"initial\"\n"
    "updated_at = \"2000-01-01T00:00:00Z\"\nrefresh_token = \"initial\"\nscope = \"openid\"\n\n"
    "[credentials.after.token_payload]\naccess_token = \"untouched\"\n";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "" when the text is a complete secrets file, else what is wrong with it.
std::string check(const std::string& text) {
    if (text.rfind("# Secrets of the stress run", 0) != 0) return "header comment missing";
    try {
        auto doc = toml::parse(text);
        if (doc.at_path("credentials.before.client_credentials.client_id").value<std::string>() !=
            "id") {
            return "entry before lost";
        }
        if (doc.at_path("credentials.after.token_payload.access_token").value<std::string>() !=
            "untouched") {
            return "entry after lost";
        }
        if (!doc.at_path("credentials.c.token_payload.access_token").is_string() ||
            !doc.at_path("credentials.c.token_payload.refresh_token").is_string() ||
            doc.at_path("credentials.c.token_payload.scope").value<std::string>() != "openid") {
            return "edited table damaged";
        }
    } catch (const toml::parse_error& e) {
        return std::string("does not parse: ") + std::string(e.description());
    }
    return "";
}

int writer(const fs::path& path, int id, int writes) {
    int failures = 0;
    for (int n = 0; n < writes; ++n) {
        const std::string tag = "w" + std::to_string(id) + "-" + std::to_string(n);
        auto r = kiv::rt::block_on(kiv::write_tokens_to_secrets_file(
            kiv::utc_now(), path, "c", kiv::SecretAccessToken("access-" + tag),
            kiv::SecretRefreshToken("refresh-" + tag)));
        if (!r) {
            std::fprintf(stderr, "writer %d: %s\n", id, r.error().message().c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// The floor: `total` replacements of the file by an edited copy, without the write-back.
double floor_seconds(int total) {
    char pattern[] = "/tmp/kiv-floor-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return -1;
    const fs::path dir = pattern;
    const fs::path path = dir / "secrets.toml";
    std::ofstream(path, std::ios::binary) << kInitial;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < total; ++n) {
        std::string text = slurp(path);
        text += "#\n";
        const fs::path temp = dir / ("atmp_" + std::to_string(n));
        std::ofstream(temp, std::ios::binary) << text;
        fs::rename(temp, path);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(dir);
    return seconds;
}

int stress(int writers, int writes, bool quiet, double* wall);

int main(int argc, char** argv) {
    const bool json = kiv::bench::take_json_flag(argc, argv);
    const int writers = argc > 1 ? std::atoi(argv[1]) : 8;
    const int writes = argc > 2 ? std::atoi(argv[2]) : 200;
    if (!json) {
        double wall = 0;
        return stress(writers, writes, false, &wall);
    }
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        double wall = 0;
        if (stress(writers, writes, true, &wall) != 0) return 1;
        ratios.push_back(wall / floor_seconds(writers * writes));
    }
    kiv::bench::print_row(std::to_string(writers) + " processes x " + std::to_string(writes) +
                              " write-backs / as many bare file replacements",
                          ratios);
    return 0;
}

int stress(int writers, int writes, bool quiet, double* wall) {
    char pattern[] = "/tmp/kiv-stress-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const fs::path dir = pattern;
    const fs::path path = dir / "secrets.toml";
    std::ofstream(path, std::ios::binary) << kInitial;

    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < writers; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(writer(path, i, writes));
        pids.push_back(pid);
    }
    // Read until every writer has finished.
    long reads = 0, bad = 0;
    std::string first_bad;
    int running = writers;
    std::vector<bool> done(pids.size(), false);
    int failed_writers = 0;
    while (running > 0) {
        const std::string problem = check(slurp(path));
        ++reads;
        if (!problem.empty()) {
            ++bad;
            if (first_bad.empty()) first_bad = problem;
        }
        for (std::size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            if (!done[i] && waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                done[i] = true;
                --running;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_writers;
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long leftovers = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("atmp_", 0) == 0) ++leftovers;
    }
    const std::string final_problem = check(slurp(path));
    *wall = seconds;
    const bool ok = bad == 0 && failed_writers == 0 && leftovers == 0 && final_problem.empty();
    if (quiet && ok) {
        fs::remove_all(dir);
        return 0;
    }
    std::fprintf(
        quiet ? stderr : stdout,
        "writers %d x %d write-backs: %.2f s (%.0f write-backs/s); reads %ld, incomplete or "
        "unparsable reads %ld%s%s; failed writers %d; temporary files left %ld; final file %s\n",
        writers, writes, seconds, writers * writes / seconds, reads, bad,
        first_bad.empty() ? "" : ", first: ", first_bad.c_str(), failed_writers, leftovers,
        final_problem.empty() ? "complete" : final_problem.c_str());
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
