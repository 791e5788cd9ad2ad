// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "loginserviceprocess.h"
#include "pushblaster.h"

#include <atomic>
#include <string>
#include <thread>

namespace e2e {

// The UDP session protocol's server side for the benchmark: answers the
// client's init request with a session, its up detections, and its
// authentication with "OK", then pushes business datagrams and counts the
// acknowledgements. At most `window` pushes are unacknowledged at any time
// (the client's socket buffer would drop the rest); pushes still unanswered
// after a quiet spell are sent again. The login service the client needs
// runs in a helper process (e2e_login) started by prepareClient().
//
// With `segmented`, the pushes of one send go as runs of up to 64 equal
// datagrams, each run one segmentation-offload send (UDP_SEGMENT): the
// kernel cuts them into single datagrams for a receiver that does not take
// coalesced runs, and hands a run whole to one that does, as a NIC's receive
// offload does with a burst that arrives over a network.
class UdpBlaster : public PushBlaster
{
public:
    UdpBlaster(int window, bool segmented)
        : m_window(window < 1 ? 1 : window), m_segmented(segmented)
    {}
    ~UdpBlaster() override;
    bool open() override;
    uint16_t port() const override { return m_port; }
    bool prepareClient(const std::string& configDir, int logLevel) override;
    bool authenticate(int timeoutMs) override;
    bool push(long long count, long long ratePerSecond, int timeoutMs,
              uint64_t& lastAckNs) override;
    void holdOpen() override;
    void close() override;

private:
    // Answers what belongs to the session protocol (init, up detections,
    // authentication); true when the datagram was one of those.
    bool answerLink(const unsigned char* data, size_t size);
    bool sendDatagram(const std::string& datagram);

    int m_socket = -1;
    uint16_t m_port = 0;
    bool m_peerKnown = false;
    unsigned char m_peer[128] = {};
    unsigned m_peerLength = 0;
    uint64_t m_sessionId = 0x5eed0000cafe0001ull;
    uint64_t m_nextId = 1000;
    bool m_authenticated = false;
    int m_window;
    bool m_segmented;
    LoginServiceProcess m_login;
    std::thread m_holder;
    std::atomic<bool> m_stop{false};
};

} // namespace e2e
