// Small fixtures shared by the core tests: a temporary directory, scoped environment changes and
// a forked child.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kiv::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the directory (parents created) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& contents) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Sets or unsets environment variables for one scope and restores them afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// Changes the working directory for one scope.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();

  private:
    std::filesystem::path saved_;
};

// Runs `body` in a forked child that ends with _exit(body()); returns its exit status, or
// 100 + the signal that ended it. A child still running after a minute ends by SIGALRM, so that
// a hang fails the test.
int in_child(const std::function<int()>& body);

// Whether a forked child of a process with threads may go on running: ThreadSanitizer ends a child
// that starts threads, and GCC 12's AddressSanitizer holds no allocator lock across fork(), so a
// child forked while another thread allocates waits for ever on its first allocation.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkOfAThreadedProcessRuns = false;
#else
inline constexpr bool kForkOfAThreadedProcessRuns = true;
#endif

}  // namespace kiv::test
