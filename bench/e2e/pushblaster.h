// SPDX-License-Identifier: Apache-2.0
#pragma once

// The server side of the end-to-end benchmark, one per transport: it takes a
// client's connection and authentication, then sends pushes as fast as it can
// or at a paced rate while it counts the client's acknowledgements. It must
// never be the bottleneck: plain sockets, pre-built frames, one thread writing
// and one reading.

#include <cstdint>
#include <string>

namespace e2e {

enum class Transport
{
    Tcp,
    Udp,
};

class PushBlaster
{
public:
    virtual ~PushBlaster() = default;
    // Opens the server side; the port the client is to use.
    virtual bool open() = 0;
    virtual uint16_t port() const = 0;
    // Gets the client's settings ready in `configDir` (before the client
    // starts) where the transport needs more than the static server list;
    // logLevel -1 leaves the log level at its default. False leaves the
    // settings to the driver.
    virtual bool prepareClient(const std::string& configDir, int logLevel)
    {
        (void)configDir;
        (void)logLevel;
        return false;
    }
    // Waits for the client and answers its authentication with "OK".
    virtual bool authenticate(int timeoutMs) = 0;
    // Sends `count` pushes; `ratePerSecond` 0 sends them as fast as the
    // client takes them. Returns when all are acknowledged (or after
    // `timeoutMs`), with the monotonic time of the last acknowledgement.
    virtual bool push(long long count, long long ratePerSecond, int timeoutMs,
                      uint64_t& lastAckNs) = 0;
    // Keeps the session open without sending, reading what comes.
    virtual void holdOpen() = 0;
    virtual void close() = 0;
};

} // namespace e2e
