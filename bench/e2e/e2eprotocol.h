// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the end-to-end benchmark's programs share: the secure TCP frame as the
// library speaks it by default, the pushed body (a 256-byte EventPayload whose
// event data ends in the monotonic send time), and the lines a client prints
// on its standard output for the driver:
//
//   "ready"                                   authenticated
//   "done <cpuNs> <mallocs> <p50Ns> <p99Ns> <userNs> <systemNs>"
//                                             the last push arrived
//
// Plain C++: the blaster must not pay for Qt.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace e2e {

constexpr uint32_t kMagic = 0x4B837900;
constexpr uint16_t kVersion = 3;
constexpr uint16_t kHeaderLength = 25;
constexpr uint32_t kAuthType = 7173;
constexpr uint32_t kAckType = 7168;
constexpr uint32_t kBusinessType = 4001;
constexpr int kBodySize = 256;

inline void putLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(char((value >> (8 * i)) & 0xff));
    }
}

inline uint64_t getLe(const unsigned char* at, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

inline void appendFrame(std::string& out, uint32_t type, uint64_t msgId, const std::string& body)
{
    putLe(out, kMagic, 4);
    putLe(out, kVersion, 2);
    putLe(out, kHeaderLength, 2);
    putLe(out, body.size(), 4);
    putLe(out, type, 4);
    putLe(out, msgId, 8);
    out.push_back(char(1));
    out += body;
}

// The UDP link datagram: its 34-byte header (version 6), then the body.
constexpr uint16_t kUdpVersion = 6;
constexpr uint16_t kUdpHeaderLength = 34;
constexpr uint32_t kLinkType = 15360;

inline std::string udpDatagram(uint32_t type, uint64_t msgId, uint64_t sessionId,
                               const std::string& body)
{
    std::string out;
    putLe(out, kMagic, 4);
    putLe(out, kUdpVersion, 2);
    putLe(out, kUdpHeaderLength, 2);
    putLe(out, body.size(), 4);
    putLe(out, type, 4);
    putLe(out, msgId, 8);
    out.push_back(char(1));
    putLe(out, sessionId, 8);
    out.push_back(char(0));
    out += body;
    return out;
}

inline void putVarint(std::string& out, uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// An EventPayload in the compact protocol: header {key: value}, event_data.
inline std::string eventPayload(const std::string& key, const std::string& value,
                                const std::string& data)
{
    std::string out;
    out.push_back(char(0x1B)); // field 1, map
    if (key.empty()) {
        out.push_back(char(0));
    } else {
        putVarint(out, 1);
        out.push_back(char(0x88)); // binary keys and values
        putVarint(out, key.size());
        out += key;
        putVarint(out, value.size());
        out += value;
    }
    out.push_back(char(0x18)); // field 2, binary
    putVarint(out, data.size());
    out += data;
    out.push_back(char(0)); // stop
    return out;
}

// The authentication answer of the secure format.
inline std::string authAnswerBody()
{
    return eventPayload(std::string(), std::string(), "OK");
}

// A pushed body of exactly kBodySize bytes; its event data ends in 8 bytes
// of send time (little-endian), the 9 bytes before the body's end.
inline std::string pushBody()
{
    const std::string key = "event_type";
    const std::string value = "file_update";
    std::string data(kBodySize - 28 - 2, 'x');
    std::string body = eventPayload(key, value, data);
    return body;
}

constexpr int kTimeTailOffset = 9; // from the end of the body

inline uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

inline uint64_t processCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The process's CPU time so far, split into user and kernel time.
inline void processUserSystemNs(uint64_t& user, uint64_t& system)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    user = uint64_t(usage.ru_utime.tv_sec) * 1000000000ull +
           uint64_t(usage.ru_utime.tv_usec) * 1000ull;
    system = uint64_t(usage.ru_stime.tv_sec) * 1000000000ull +
             uint64_t(usage.ru_stime.tv_usec) * 1000ull;
}

// p in [0, 100]; sorts the samples.
inline uint64_t percentile(std::vector<uint64_t>& samples, double p)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    size_t index = size_t(p / 100.0 * double(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// The allocation counter of the preloaded counting allocator, or 0 without it.
using MallocCountFunction = unsigned long long (*)();

// The allocations counted so far by the preloaded counting allocator, or 0
// without it.
inline unsigned long long mallocCount()
{
    static const auto count =
        reinterpret_cast<MallocCountFunction>(dlsym(RTLD_DEFAULT, "e2eMallocCount"));
    return count ? count() : 0;
}

// What a receiver measures from the moment it is ready until its last push:
// CPU time (also split into user and kernel time) and allocations, then the
// "done" line the driver reads, with the latency percentiles of the samples.
// The control message of a segmented send (UDP_SEGMENT): each datagram of
// the run is `segmentSize` bytes, the last one at most.
struct SegmentControl
{
    explicit SegmentControl(uint16_t segmentSize)
    {
        auto* header = reinterpret_cast<cmsghdr*>(bytes);
        header->cmsg_level = IPPROTO_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof segmentSize);
        std::memcpy(CMSG_DATA(header), &segmentSize, sizeof segmentSize);
    }
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))] = {};
};

// The room a read asks for to learn the datagram size of a coalesced run
// (UDP_GRO), and that size for a read of `whole` bytes (`whole` itself when
// the read holds one datagram).
struct CoalescedControl
{
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
};
inline size_t coalescedRun(msghdr& message, size_t whole)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            return segment > 0 ? size_t(segment) : whole;
        }
    }
    return whole;
}

class ReceiverMeasurement
{
public:
    // Starts measuring and tells the driver the receiver is ready.
    void announceReady()
    {
        m_cpu = processCpuNs();
        processUserSystemNs(m_user, m_system);
        m_mallocs = mallocCount();
        std::printf("ready\n");
        std::fflush(stdout);
    }

    void printDone(std::vector<uint64_t>& latencies) const
    {
        const unsigned long long cpu = processCpuNs() - m_cpu;
        const unsigned long long allocations = mallocCount() - m_mallocs;
        const unsigned long long p50 = percentile(latencies, 50);
        const unsigned long long p99 = percentile(latencies, 99);
        uint64_t user = 0, system = 0;
        processUserSystemNs(user, system);
        std::printf("done %llu %llu %llu %llu %llu %llu\n", cpu, allocations, p50, p99,
                    (unsigned long long)(user - m_user), (unsigned long long)(system - m_system));
        std::fflush(stdout);
    }

private:
    uint64_t m_cpu = 0;
    uint64_t m_user = 0;
    uint64_t m_system = 0;
    unsigned long long m_mallocs = 0;
};

} // namespace e2e
