// SPDX-License-Identifier: Apache-2.0
#include "tcpblaster.h"

#include "e2eprotocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace e2e {
namespace {

constexpr long long kFramesPerChunk = 512;
// The prefixed stream: length, id, body; acknowledged by the id.
constexpr size_t kPrefixLength = 4;
constexpr size_t kPrefixedAckSize = 8;

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

bool readExactly(int fd, char* out, size_t size, int timeoutMs)
{
    size_t done = 0;
    while (done < size) {
        if (!waitReadable(fd, timeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Blocks while the socket's send buffer is full, which holds an unpaced run to the client's speed.
// MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would end
// the process.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

void setIds(std::string& frames, size_t frameSize, size_t idOffset, long long count,
            uint64_t firstId)
{
    for (long long i = 0; i < count; ++i) {
        char* at = &frames[size_t(i) * frameSize + idOffset];
        const uint64_t id = firstId + uint64_t(i);
        for (int b = 0; b < 8; ++b) {
            at[b] = char((id >> (8 * b)) & 0xff);
        }
    }
}

} // namespace

TcpBlaster::~TcpBlaster()
{
    close();
}

bool TcpBlaster::open()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0) {
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    return true;
}

bool TcpBlaster::prepareClient(const std::string& configDir, int logLevel)
{
    return m_withLogin && m_login.start("tcp", m_port, configDir, logLevel);
}

bool TcpBlaster::authenticate(int timeoutMs)
{
    if (!waitReadable(m_listener, timeoutMs)) {
        return false;
    }
    m_socket = ::accept(m_listener, nullptr, nullptr);
    if (m_socket < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (m_prefixed) {
        return true;
    }
    char header[kHeaderLength];
    if (!readExactly(m_socket, header, sizeof header, timeoutMs)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    if (getLe(bytes, 4) != kMagic || getLe(bytes + 12, 4) != kAuthType) {
        return false;
    }
    const size_t skip = size_t(getLe(bytes + 6, 2)) - kHeaderLength + size_t(getLe(bytes + 8, 4));
    std::string rest(skip, '\0');
    if (skip > 0 && !readExactly(m_socket, &rest[0], skip, timeoutMs)) {
        return false;
    }
    std::string answer;
    appendFrame(answer, kAckType, getLe(bytes + 16, 8), authAnswerBody());
    return writeAll(m_socket, answer.data(), answer.size());
}

bool TcpBlaster::push(long long count, long long ratePerSecond, int timeoutMs, uint64_t& lastAckNs)
{
    const std::string body = pushBody();
    std::string one;
    size_t idOffset = 16;
    size_t ackSize = kHeaderLength;
    if (m_prefixed) {
        putLe(one, 8 + body.size(), int(kPrefixLength));
        putLe(one, 0, 8);
        one += body;
        idOffset = kPrefixLength;
        ackSize = kPrefixedAckSize;
    } else {
        appendFrame(one, kBusinessType, 0, body);
    }
    const size_t frameSize = one.size();
    std::string chunk;
    for (long long i = 0; i < kFramesPerChunk; ++i) {
        chunk += one;
    }

    const long long ackBytes = count * (long long)ackSize;
    std::atomic<bool> failed{false};
    lastAckNs = 0;
    std::thread reader([&] {
        std::string buffer(1 << 16, '\0');
        long long got = 0;
        while (got < ackBytes) {
            if (!waitReadable(m_socket, timeoutMs)) {
                failed = true;
                return;
            }
            const ssize_t n = ::recv(m_socket, &buffer[0], buffer.size(), 0);
            if (n <= 0) {
                failed = true;
                return;
            }
            got += n;
        }
        lastAckNs = monotonicNs();
    });

    bool written = true;
    if (ratePerSecond <= 0) {
        for (long long sent = 0; sent < count && written && !failed;) {
            const long long n = std::min(kFramesPerChunk, count - sent);
            setIds(chunk, frameSize, idOffset, n, m_nextId);
            m_nextId += uint64_t(n);
            written = writeAll(m_socket, chunk.data(), size_t(n) * frameSize);
            sent += n;
        }
    } else {
        const uint64_t start = monotonicNs();
        const uint64_t spacing = 1000000000ull / uint64_t(ratePerSecond);
        std::string frame = one;
        for (long long i = 0; i < count && written && !failed; ++i) {
            const uint64_t due = start + uint64_t(i) * spacing;
            const uint64_t now = monotonicNs();
            if (now < due) {
                timespec wait{time_t((due - now) / 1000000000ull),
                              long((due - now) % 1000000000ull)};
                nanosleep(&wait, nullptr);
            }
            setIds(frame, frameSize, idOffset, 1, m_nextId++);
            const uint64_t stamp = monotonicNs();
            char* tail = &frame[frame.size() - kTimeTailOffset];
            for (int b = 0; b < 8; ++b) {
                tail[b] = char((stamp >> (8 * b)) & 0xff);
            }
            written = writeAll(m_socket, frame.data(), frame.size());
        }
    }
    reader.join();
    return written && !failed;
}

// Reads and discards in the background. The 100 ms wait bounds how long close() has to wait for
// the thread to see m_stop.
void TcpBlaster::holdOpen()
{
    m_holder = std::thread([this] {
        char buffer[4096];
        while (!m_stop) {
            if (waitReadable(m_socket, 100)) {
                if (::recv(m_socket, buffer, sizeof buffer, 0) <= 0) {
                    return;
                }
            }
        }
    });
}

void TcpBlaster::close()
{
    m_stop = true;
    if (m_holder.joinable()) {
        m_holder.join();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
    m_login.stop();
}

} // namespace e2e
