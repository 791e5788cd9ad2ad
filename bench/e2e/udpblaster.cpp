// SPDX-License-Identifier: Apache-2.0
#include "udpblaster.h"

#include "e2eprotocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr int64_t kInitRequest = 1;
constexpr int64_t kInitResponse = 2;
constexpr int64_t kUpDetect = 4;
constexpr int64_t kUpDetectResponse = 5;
constexpr int kBatch = 64;
// A segmented run: at most 64 datagrams (every kernel with segmentation
// offload takes that many; newer ones take more) and 64 000 bytes.
constexpr size_t kMaxRun = 64;
constexpr size_t kMaxRunBytes = 64000;
// After 200 ms without a new acknowledgement push() sends the missing pushes again.
constexpr uint64_t kResendAfterNs = 200000000ull;

// Maps signed values to unsigned ones so that small magnitudes stay short in either sign: 60
// becomes 120 and -1 becomes 1, one byte each.
void putZigzag(std::string& out, int64_t value)
{
    putVarint(out, (uint64_t(value) << 1) ^ uint64_t(value >> 63));
}

// A ServerLinkDown: body version, link type and the session parameters
// (heartbeat 60 s, detections after 5 intervals, 3 tries, Fibonacci restarts
// of 60 s).
std::string serverLink(int64_t linkType)
{
    const std::string version = "v0.0.1_10";
    std::string out;
    out.push_back(char(0x18)); // field 1, binary
    putVarint(out, version.size());
    out += version;
    // The high four bits are the step from the previous field number and the low four the type:
    // 0x36 steps 3 from field 1 to field 4, and each 0x16 below steps by 1.
    out.push_back(char(0x36)); // field 4, i64
    putZigzag(out, linkType);
    for (const int64_t value : {60, 5, 3, 3, 60}) {
        out.push_back(char(0x16)); // fields 5 to 9, i64
        putZigzag(out, value);
    }
    out.push_back(char(0));
    return out;
}

// Reads seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. False when the
// input ends early or ten bytes pass without a last one; `at` has moved on even then.
bool readVarint(const unsigned char*& at, const unsigned char* end, uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
        const unsigned char byte = *at++;
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

// Field 4 (the link type) of a ClientLinkUp; 0 when it cannot be read.
int64_t clientLinkType(const unsigned char* at, const unsigned char* end)
{
    int16_t field = 0;
    while (at < end) {
        const unsigned char head = *at++;
        if (head == 0) {
            return 0;
        }
        const int type = head & 0x0f;
        // A non-zero high half is the step from the last field number. Zero means that the full
        // number follows as a zigzag varint.
        if (head >> 4) {
            field = int16_t(field + (head >> 4));
        } else {
            uint64_t raw = 0;
            if (!readVarint(at, end, raw)) {
                return 0;
            }
            field = int16_t(int64_t(raw >> 1) ^ -int64_t(raw & 1));
        }
        uint64_t value = 0;
        if (type == 8) {
            // The length is checked against what is left before `at` moves, so a wrong length
            // cannot carry it past the end.
            if (!readVarint(at, end, value) || value > uint64_t(end - at)) {
                return 0;
            }
            at += value;
        } else if (type >= 3 && type <= 6) {
            if (!readVarint(at, end, value)) {
                return 0;
            }
            if (field == 4) {
                return int64_t(value >> 1) ^ -int64_t(value & 1);
            }
        } else if (type != 1 && type != 2) {
            return 0;
        }
    }
    return 0;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// The id has the same offset, 16, as in a TCP frame, because both headers begin with the same
// fields.
void setId(std::string& datagram, uint64_t id)
{
    for (int b = 0; b < 8; ++b) {
        datagram[size_t(16 + b)] = char((id >> (8 * b)) & 0xff);
    }
}

} // namespace

UdpBlaster::~UdpBlaster()
{
    close();
}

bool UdpBlaster::open()
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_socket < 0) {
        return false;
    }
    const int size = 4 << 20;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (m_segmented) {
        // The client's acknowledgements come as runs too: taken whole.
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    return true;
}

bool UdpBlaster::prepareClient(const std::string& configDir, int logLevel)
{
    return m_login.start("udp", m_port, configDir, logLevel);
}

bool UdpBlaster::sendDatagram(const std::string& datagram)
{
    if (!m_peerKnown) {
        return false;
    }
    return ::sendto(m_socket, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(m_peer),
                    m_peerLength) == ssize_t(datagram.size());
}

// True means that the datagram was a link or authentication message and is dealt with; false
// leaves it to the caller, which is how push() gets to see acknowledgements.
bool UdpBlaster::answerLink(const unsigned char* data, size_t size)
{
    if (size < kUdpHeaderLength || getLe(data, 4) != kMagic) {
        return false;
    }
    const uint32_t type = uint32_t(getLe(data + 12, 4));
    const uint64_t msgId = getLe(data + 16, 8);
    if (type == kLinkType) {
        const int64_t link = clientLinkType(data + kUdpHeaderLength, data + size);
        // Each init request opens a new session: it gets the next session id, and the client has
        // to authenticate again. Answers to detections keep the current id.
        if (link == kInitRequest) {
            m_authenticated = false;
            sendDatagram(udpDatagram(kLinkType, msgId, ++m_sessionId, serverLink(kInitResponse)));
        } else if (link == kUpDetect) {
            sendDatagram(udpDatagram(kLinkType, msgId, m_sessionId, serverLink(kUpDetectResponse)));
        }
        return true; // heartbeats and the rest need no answer
    }
    if (type == kAuthType) {
        // Counts as authenticated only if the answer could be sent; otherwise authenticate() goes
        // on waiting for another request.
        m_authenticated = sendDatagram(udpDatagram(kAckType, msgId, m_sessionId, authAnswerBody()));
        return true;
    }
    return false;
}

bool UdpBlaster::authenticate(int timeoutMs)
{
    unsigned char buffer[2048];
    while (!m_authenticated) {
        if (!waitReadable(m_socket, timeoutMs)) {
            return false;
        }
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            return false;
        }
        // The peer is stored before answerLink() runs, because sendDatagram() refuses to send
        // while no peer is known. Any link datagram renews it.
        if (size_t(n) >= kUdpHeaderLength && getLe(buffer + 12, 4) == kLinkType) {
            // The endpoint of the latest init is the session's.
            std::memcpy(m_peer, &from, std::min<size_t>(length, sizeof m_peer));
            m_peerLength = length;
            m_peerKnown = true;
        }
        answerLink(buffer, size_t(n));
    }
    return true;
}

bool UdpBlaster::push(long long count, long long ratePerSecond, int timeoutMs, uint64_t& lastAckNs)
{
    const std::string one = udpDatagram(kBusinessType, 0, m_sessionId, pushBody());
    std::vector<std::string> batch(kBatch, one);
    std::vector<mmsghdr> headers(kBatch);
    std::vector<iovec> vectors(kBatch);
    // One segment size for every run: all pushes have the size of `one`.
    SegmentControl segmentControl(uint16_t(one.size()));
    const size_t runLength =
        m_segmented ? std::max<size_t>(1, std::min<size_t>(kMaxRun, kMaxRunBytes / one.size())) : 1;

    const uint64_t firstId = m_nextId;
    m_nextId += uint64_t(count);
    std::vector<unsigned char> acked(size_t(count), 0);
    long long ackedCount = 0;
    long long sent = 0;
    long long lowest = 0; // no acknowledgement missing below
    uint64_t lastProgress = monotonicNs();
    const uint64_t start = lastProgress;
    const uint64_t spacing = ratePerSecond > 0 ? 1000000000ull / uint64_t(ratePerSecond) : 0;
    lastAckNs = 0;

    auto sendRange = [&](const std::vector<long long>& indexes) {
        size_t done = 0;
        while (done < indexes.size()) {
            const size_t n = std::min<size_t>(kBatch, indexes.size() - done);
            const uint64_t stamp = spacing ? monotonicNs() : 0;
            for (size_t i = 0; i < n; ++i) {
                std::string& datagram = batch[i];
                setId(datagram, firstId + uint64_t(indexes[done + i]));
                if (spacing) {
                    char* tail = &datagram[datagram.size() - kTimeTailOffset];
                    for (int b = 0; b < 8; ++b) {
                        tail[b] = char((stamp >> (8 * b)) & 0xff);
                    }
                }
                vectors[i] = iovec{&datagram[0], datagram.size()};
            }
            // A message per run: one datagram each, or up to runLength of them
            // sent as one segmented run.
            size_t messages = 0;
            for (size_t first = 0; first < n; first += runLength, ++messages) {
                mmsghdr& header = headers[messages];
                header = mmsghdr{};
                header.msg_hdr.msg_name = m_peer;
                header.msg_hdr.msg_namelen = m_peerLength;
                header.msg_hdr.msg_iov = &vectors[first];
                header.msg_hdr.msg_iovlen = std::min(runLength, n - first);
                if (m_segmented && header.msg_hdr.msg_iovlen > 1) {
                    header.msg_hdr.msg_control = segmentControl.bytes;
                    header.msg_hdr.msg_controllen = sizeof segmentControl.bytes;
                }
            }
            const int written = ::sendmmsg(m_socket, headers.data(), unsigned(messages), 0);
            if (written < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
                return false;
            }
            for (int m = 0; m < written; ++m) {
                done += headers[size_t(m)].msg_hdr.msg_iovlen;
            }
        }
        return true;
    };

    std::vector<long long> next;
    std::vector<unsigned char> room(65536);
    unsigned char* const buffer = room.data();
    CoalescedControl control;
    while (ackedCount < count) {
        // What the window (or the pace) lets go now.
        next.clear();
        const uint64_t now = monotonicNs();
        while (sent < count && sent - ackedCount < m_window &&
               (!spacing || start + uint64_t(sent) * spacing <= now) && next.size() < kBatch) {
            next.push_back(sent++);
        }
        if (!next.empty() && !sendRange(next)) {
            return false;
        }
        // Acknowledgements, as many as are there.
        int waitMs = 0;
        if (next.empty()) {
            waitMs = 50;
            if (spacing && sent < count && sent - ackedCount < m_window) {
                const uint64_t due = start + uint64_t(sent) * spacing;
                waitMs = due > now ? int((due - now) / 1000000) : 0;
            }
        }
        if (waitReadable(m_socket, waitMs)) {
            for (;;) {
                iovec vector{buffer, room.size()};
                msghdr message{};
                message.msg_iov = &vector;
                message.msg_iovlen = 1;
                message.msg_control = control.bytes;
                message.msg_controllen = sizeof control.bytes;
                const ssize_t n = ::recvmsg(m_socket, &message, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                // A run of acknowledgements the kernel coalesced: cut up again.
                const size_t run = coalescedRun(message, size_t(n));
                for (size_t offset = 0; offset < size_t(n); offset += run) {
                    const unsigned char* datagram = buffer + offset;
                    const size_t size = std::min(run, size_t(n) - offset);
                    if (size < kUdpHeaderLength || answerLink(datagram, size) ||
                        getLe(datagram + 12, 4) != kAckType) {
                        continue;
                    }
                    const uint64_t id = getLe(datagram + 16, 8);
                    if (id >= firstId && id < firstId + uint64_t(count) && !acked[id - firstId]) {
                        acked[id - firstId] = 1;
                        ++ackedCount;
                        lastProgress = monotonicNs();
                    }
                }
            }
        }
        while (lowest < sent && acked[size_t(lowest)]) {
            ++lowest;
        }
        const uint64_t later = monotonicNs();
        if (later - lastProgress > uint64_t(timeoutMs) * 1000000ull) {
            return false;
        }
        if (ackedCount < sent && later - lastProgress > kResendAfterNs) {
            // Lost on the way: what is missing goes again.
            next.clear();
            for (long long i = lowest; i < sent; ++i) {
                if (!acked[size_t(i)]) {
                    next.push_back(i);
                }
            }
            if (!sendRange(next)) {
                return false;
            }
            lastProgress = later;
        }
    }
    lastAckNs = monotonicNs();
    return true;
}

// Unlike over TCP, reading alone is not enough here: the client's link detections must still be
// answered. A failed read does not end the thread; only m_stop does.
void UdpBlaster::holdOpen()
{
    m_holder = std::thread([this] {
        unsigned char buffer[2048];
        while (!m_stop) {
            if (waitReadable(m_socket, 100)) {
                const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    answerLink(buffer, size_t(n));
                }
            }
        }
    });
}

void UdpBlaster::close()
{
    m_stop = true;
    if (m_holder.joinable()) {
        m_holder.join();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    m_login.stop();
}

} // namespace e2e
