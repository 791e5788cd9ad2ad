/*
 * Declares the TCP transport of the server side, which owns the listening socket, the client's
 * socket and the thread that holds the session open.
 */
#pragma once

#include "pushblaster.h"

#include <atomic>
#include <thread>

namespace e2e {

class TcpBlaster : public PushBlaster
{
public:
    ~TcpBlaster() override;
    bool open() override;
    uint16_t port() const override { return m_port; }
    bool authenticate(int timeoutMs) override;
    bool push(long long count, long long ratePerSecond, int timeoutMs,
              uint64_t& lastAckNs) override;
    void holdOpen() override;
    void close() override;

private:
    int m_listener = -1;
    int m_socket = -1;
    uint16_t m_port = 0;
    // Runs on across push() calls, so a later run does not repeat ids.
    uint64_t m_nextId = 1000;
    std::thread m_holder;
    std::atomic<bool> m_stop{false};
};

} // namespace e2e
