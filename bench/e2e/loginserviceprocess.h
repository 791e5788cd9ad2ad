// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace e2e {

// The helper process (e2e_login) that serves the reference server's login
// service for one client: it hands out `port` as the one connector of the
// transport ("tcp" or "udp") and writes the client's settings into
// `configDir` before it says it is ready.
class LoginServiceProcess
{
public:
    ~LoginServiceProcess();
    bool start(const char* transport, uint16_t port, const std::string& configDir, int logLevel);
    void stop();

private:
    pid_t m_pid = -1;
};

} // namespace e2e
