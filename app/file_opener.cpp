#include "app/file_opener.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "files/private_files.h"

extern char** environ;

bool open_file_with(const std::string& opener, const std::string& path, int waitMs) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener reads nothing of ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = opener;
    std::string file = path;
    std::vector<char*> argv = {program.data(), file.data(), nullptr};
    // Our environment but the lab server's connection (PGSERVICE,
    // PGPASSFILE, ...): the application the desktop picks has no business
    // with it.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PG", 2) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Still running: it has started the application and waits for
            // it. Someone must still collect its status when it ends.
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool open_placed_file(const std::string& opener, const std::string& path, std::string& why,
                      int waitMs) {
    const files::Fd held = files::open_private_file(path, why);
    return held && open_file_with(opener, path, waitMs);
}
