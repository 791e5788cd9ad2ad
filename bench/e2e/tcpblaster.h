// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "loginserviceprocess.h"
#include "pushblaster.h"

#include <atomic>
#include <thread>

namespace e2e {

// The TCP push server of the benchmark. With `withLogin` the client finds it
// through a login service (e2e_login, started by prepareClient()) instead of
// the static server list. With `prefixed` it speaks the plainest stream
// instead of the library's: no authentication, each push a 4-byte
// little-endian length, an 8-byte id and the body, each acknowledgement the
// push's 8-byte id (the second floor's protocol).
class TcpBlaster : public PushBlaster
{
public:
    explicit TcpBlaster(bool withLogin = false, bool prefixed = false)
        : m_withLogin(withLogin), m_prefixed(prefixed)
    {}
    ~TcpBlaster() override;
    bool open() override;
    uint16_t port() const override { return m_port; }
    bool prepareClient(const std::string& configDir, int logLevel) override;
    bool authenticate(int timeoutMs) override;
    bool push(long long count, long long ratePerSecond, int timeoutMs,
              uint64_t& lastAckNs) override;
    void holdOpen() override;
    void close() override;

private:
    int m_listener = -1;
    int m_socket = -1;
    uint16_t m_port = 0;
    uint64_t m_nextId = 1000;
    bool m_withLogin = false;
    bool m_prefixed = false;
    LoginServiceProcess m_login;
    std::thread m_holder;
    std::atomic<bool> m_stop{false};
};

} // namespace e2e
