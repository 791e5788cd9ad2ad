// SPDX-License-Identifier: Apache-2.0
#include "loginserviceprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace e2e {

LoginServiceProcess::~LoginServiceProcess()
{
    stop();
}

bool LoginServiceProcess::start(const char* transport, uint16_t port, const std::string& configDir,
                                int logLevel)
{
    stop();
    int out[2];
    if (::pipe(out) != 0) {
        return false;
    }
    std::vector<std::string> args = {E2E_LOGIN_PATH, transport, std::to_string(port), configDir};
    if (logLevel >= 0) {
        args.push_back(std::to_string(logLevel));
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string log = configDir + "/../login.txt";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        m_pid = -1;
    }
    std::string line;
    while (rc == 0 && line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            break;
        }
        char chunk[64];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        line.append(chunk, size_t(n));
    }
    ::close(out[0]);
    return rc == 0 && line.rfind("ready", 0) == 0;
}

void LoginServiceProcess::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

} // namespace e2e
