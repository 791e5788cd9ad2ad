// SPDX-License-Identifier: Apache-2.0
// The UDP floor of the end-to-end benchmark: the least a receiver can do with
// the UDP blaster's datagrams. Plain sockets and poll, no Qt: it opens a
// session (one init request), authenticates, then reads the pushes with
// recvmmsg, 32 at a time, and writes one acknowledgement datagram per push,
// those of one read with one sendmmsg. What it costs is the kernel's work per
// datagram and little else. Reports like the counting host
// (bench/e2e/e2eprotocol.h).
//
//   e2e_udpfloor <port> <pushes> [paced]
//
// E2E_UDP_CONNECT=1 in the environment connects the socket to the blaster
// and writes the acknowledgements without an address; E2E_UDP_RCVBUF=<bytes>
// asks for that receive buffer; E2E_UDP_GRO=1 takes coalesced runs of
// datagrams (UDP_GRO), each read into a slot of 64 KiB and cut up again.
// The acknowledgements of a read go as segmented runs (UDP_SEGMENT) where
// the kernel has them.

#include "e2eprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using e2e::kLinkType;
using e2e::kUdpHeaderLength;
constexpr int kSlots = 32;
constexpr uint64_t kAuthId = 1;
constexpr uint64_t kInitId = 2;

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2e_udpfloor <port> <pushes> [paced]\n");
        return 2;
    }
    const uint16_t port = uint16_t(std::atoi(argv[1]));
    const long long expected = std::atoll(argv[2]);
    const bool paced = argc > 3;
    const char* connectSetting = std::getenv("E2E_UDP_CONNECT");
    const bool connected = connectSetting && connectSetting[0] == '1';
    const char* groSetting = std::getenv("E2E_UDP_GRO");
    const bool coalesced = groSetting && groSetting[0] == '1';
    const size_t slotBytes = coalesced ? 65536 : 2048;
    // One acknowledgement per datagram: a read of coalesced runs has many.
    const size_t ackRoom = coalesced ? size_t(kSlots) * 64 : size_t(kSlots);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The acknowledgements of a read go as segmented runs where the kernel
    // has them, as the library writes them.
    int probe = 0;
    socklen_t probeLength = sizeof probe;
    const bool segmentedAcks =
        ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &probe, &probeLength) == 0;
    if (const char* rcvbuf = std::getenv("E2E_UDP_RCVBUF")) {
        const int bytes = std::atoi(rcvbuf);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (coalesced) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    }
    if (fd < 0 ||
        (connected && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)) {
        return 1;
    }
    auto sendOne = [&](const std::string& out) {
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&server),
                 sizeof server);
    };
    // A ClientLinkUp with link type 1 (an init request): field 4, i64 zigzag 2.
    sendOne(e2e::udpDatagram(kLinkType, kInitId, 0, std::string("\x46\x02\x00", 3)));

    std::vector<char> room(size_t(kSlots) * slotBytes);
    std::array<mmsghdr, kSlots> headers{};
    std::array<iovec, kSlots> vectors{};
    std::array<e2e::CoalescedControl, kSlots> controls{};
    std::vector<std::string> acks(ackRoom);
    std::vector<mmsghdr> ackHeaders(ackRoom);
    std::vector<mmsghdr> runHeaders(ackRoom);
    std::vector<iovec> ackVectors(ackRoom);
    for (int i = 0; i < kSlots; ++i) {
        vectors[size_t(i)] = iovec{room.data() + size_t(i) * slotBytes, slotBytes};
    }
    for (auto& ack : acks) {
        ack = e2e::udpDatagram(e2e::kAckType, 0, 0, std::string());
    }
    e2e::SegmentControl segmentControl(uint16_t(acks.front().size()));
    uint64_t sessionId = 0;
    bool ready = false;
    long long received = 0;
    e2e::ReceiverMeasurement measurement;
    std::vector<uint64_t> latencies;

    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            return 1;
        }
        for (;;) {
            for (int i = 0; i < kSlots; ++i) {
                headers[size_t(i)] = mmsghdr{};
                headers[size_t(i)].msg_hdr.msg_iov = &vectors[size_t(i)];
                headers[size_t(i)].msg_hdr.msg_iovlen = 1;
                if (coalesced) {
                    headers[size_t(i)].msg_hdr.msg_control = controls[size_t(i)].bytes;
                    headers[size_t(i)].msg_hdr.msg_controllen = sizeof controls[size_t(i)].bytes;
                }
            }
            const int read = ::recvmmsg(fd, headers.data(), kSlots, MSG_DONTWAIT, nullptr);
            if (read <= 0) {
                break;
            }
            int ackCount = 0;
            bool finished = false;
            auto flushAcks = [&] {
                // Segmented: the acknowledgements (all of one size) in runs of
                // up to 64, one message each.
                int messages = ackCount;
                if (segmentedAcks) {
                    messages = 0;
                    for (int first = 0; first < ackCount; first += 64, ++messages) {
                        mmsghdr& run = runHeaders[size_t(messages)];
                        run = ackHeaders[size_t(first)];
                        run.msg_hdr.msg_iovlen = size_t(std::min(64, ackCount - first));
                        if (run.msg_hdr.msg_iovlen > 1) {
                            run.msg_hdr.msg_control = segmentControl.bytes;
                            run.msg_hdr.msg_controllen = sizeof segmentControl.bytes;
                        }
                    }
                }
                mmsghdr* const table = segmentedAcks ? runHeaders.data() : ackHeaders.data();
                int done = 0;
                while (done < messages) {
                    const int sent =
                        ::sendmmsg(fd, table + done, unsigned(messages - done), MSG_DONTWAIT);
                    if (sent < 0 && errno != EINTR) {
                        ++done; // this one is lost; the blaster sends its push again
                    } else if (sent > 0) {
                        done += sent;
                    }
                }
                ackCount = 0;
            };
            for (int i = 0; i < read; ++i) {
                msghdr& header = headers[size_t(i)].msg_hdr;
                const size_t whole = headers[size_t(i)].msg_len;
                const size_t run = coalesced ? e2e::coalescedRun(header, whole) : whole;
                for (size_t offset = 0; offset < whole || (whole == 0 && offset == 0);
                     offset += std::max<size_t>(run, 1)) {
                    const auto* data =
                        reinterpret_cast<const unsigned char*>(vectors[size_t(i)].iov_base) +
                        offset;
                    const size_t size = std::min(run, whole - offset);
                    if (size < kUdpHeaderLength || e2e::getLe(data, 4) != e2e::kMagic) {
                        continue;
                    }
                    const uint32_t type = uint32_t(e2e::getLe(data + 12, 4));
                    const uint64_t msgId = e2e::getLe(data + 16, 8);
                    if (type == kLinkType) {
                        if (msgId == kInitId && sessionId == 0) {
                            sessionId = e2e::getLe(data + 25, 8);
                            for (auto& ack : acks) {
                                for (int b = 0; b < 8; ++b) {
                                    ack[size_t(25 + b)] = char((sessionId >> (8 * b)) & 0xff);
                                }
                            }
                            sendOne(e2e::udpDatagram(e2e::kAuthType, kAuthId, sessionId, "auth"));
                        }
                        continue;
                    }
                    if (type == e2e::kAckType && msgId == kAuthId) {
                        ready = true;
                        measurement.announceReady();
                        latencies.reserve(size_t(paced ? expected : 0));
                        continue;
                    }
                    if (size_t(ackCount) == acks.size()) {
                        flushAcks();
                    }
                    std::string& ack = acks[size_t(ackCount)];
                    for (int b = 0; b < 8; ++b) {
                        ack[size_t(16 + b)] = char((msgId >> (8 * b)) & 0xff);
                    }
                    ackVectors[size_t(ackCount)] = iovec{&ack[0], ack.size()};
                    ackHeaders[size_t(ackCount)] = mmsghdr{};
                    if (!connected) {
                        ackHeaders[size_t(ackCount)].msg_hdr.msg_name = &server;
                        ackHeaders[size_t(ackCount)].msg_hdr.msg_namelen = sizeof server;
                    }
                    ackHeaders[size_t(ackCount)].msg_hdr.msg_iov = &ackVectors[size_t(ackCount)];
                    ackHeaders[size_t(ackCount)].msg_hdr.msg_iovlen = 1;
                    ++ackCount;
                    ++received;
                    if (paced && size >= kUdpHeaderLength + size_t(e2e::kTimeTailOffset)) {
                        latencies.push_back(e2e::monotonicNs() -
                                            e2e::getLe(data + size - e2e::kTimeTailOffset, 8));
                    }
                    if (ready && received == expected) {
                        finished = true;
                    }
                }
            }
            flushAcks();
            if (finished) {
                measurement.printDone(latencies);
                // The driver ends the process once every acknowledgement is in.
            }
            if (read < kSlots) {
                break;
            }
        }
    }
}
