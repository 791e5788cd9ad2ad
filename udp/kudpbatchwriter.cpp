// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpbatchwriter.h"

#include "common/log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

namespace cloud_notify {

namespace {

// What the kernel answers a segmented run it cannot send as one: no
// segmentation support, a socket or route that rules it out, a segment too
// large for the path.
bool refusesSegmentation(int error)
{
    return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT ||
           error == EMSGSIZE;
}

} // namespace

struct KUdpBatchWriter::Tables
{
    struct alignas(cmsghdr) Control
    {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::vector<iovec> vectors;
    // One message per run (or single datagram), its vectors a span of
    // `vectors`: where the span starts says which datagrams it carries.
    std::vector<mmsghdr> headers;
    std::vector<Control> controls;
};

KUdpBatchWriter::KUdpBatchWriter() : m_tables(std::make_unique<Tables>()) {}

KUdpBatchWriter::~KUdpBatchWriter() = default;

bool KUdpBatchWriter::kernelSegments(int fd)
{
    // A kernel without segmentation does not know the option.
    int segment = 0;
    socklen_t length = sizeof segment;
    return fd >= 0 && ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &length) == 0;
}

void KUdpBatchWriter::startSocket(int fd)
{
    m_segmenting = kernelSegments(fd);
}

void KUdpBatchWriter::write(int fd, const sockaddr* to, socklen_t toLength,
                            const std::vector<QByteArray>& datagrams, std::vector<qint64>& written)
{
    written.assign(datagrams.size(), -1);
    if (fd < 0 || datagrams.empty()) {
        return;
    }
    int error = 0;
    const int refused = _writePass(fd, to, toLength, datagrams, written, 0, m_segmenting, error);
    if (refused >= 0) {
        m_segmenting = false;
        CN_INFO(QStringLiteral("segmented writes refused, single datagrams from now on ") %
                CN_ITEM(error));
        _writePass(fd, to, toLength, datagrams, written, refused, false, error);
    }
}

void KUdpBatchWriter::_buildMessages(const sockaddr* to, socklen_t toLength,
                                     const std::vector<QByteArray>& datagrams, int from,
                                     bool segmenting)
{
    Tables& t = *m_tables;
    const int count = int(datagrams.size());
    // Sized before any address into them is taken.
    t.vectors.resize(size_t(count));
    t.controls.resize(size_t(count));
    t.headers.clear();
    for (int i = 0; i < count; ++i) {
        t.vectors[size_t(i)] = iovec{const_cast<char*>(datagrams[size_t(i)].constData()),
                                     size_t(datagrams[size_t(i)].size())};
    }
    for (int i = from; i < count;) {
        const int size = datagrams[size_t(i)].size();
        int end = i + 1;
        if (segmenting && size > 0) {
            // Datagrams of one size, and a shorter one may end the run.
            int bytes = size;
            while (end < count && end - i < MaxRunDatagrams) {
                const int next = datagrams[size_t(end)].size();
                if (next <= 0 || next > size || bytes + next > MaxRunBytes) {
                    break;
                }
                bytes += next;
                ++end;
                if (next < size) {
                    break;
                }
            }
        }
        mmsghdr message{};
        message.msg_hdr.msg_name = const_cast<sockaddr*>(to);
        message.msg_hdr.msg_namelen = toLength;
        message.msg_hdr.msg_iov = &t.vectors[size_t(i)];
        message.msg_hdr.msg_iovlen = size_t(end - i);
        if (end - i > 1) {
            Tables::Control& control = t.controls[t.headers.size()];
            auto* header = reinterpret_cast<cmsghdr*>(control.bytes);
            header->cmsg_level = IPPROTO_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment = uint16_t(size);
            std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
            message.msg_hdr.msg_control = control.bytes;
            message.msg_hdr.msg_controllen = sizeof control.bytes;
        }
        t.headers.push_back(message);
        i = end;
    }
}

int KUdpBatchWriter::_writePass(int fd, const sockaddr* to, socklen_t toLength,
                                const std::vector<QByteArray>& datagrams,
                                std::vector<qint64>& written, int from, bool segmenting, int& error)
{
    _buildMessages(to, toLength, datagrams, from, segmenting);
    Tables& t = *m_tables;
    const int messages = int(t.headers.size());
    for (int done = 0; done < messages;) {
        const int sent = ::sendmmsg(fd, t.headers.data() + done, unsigned(messages - done),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            const msghdr& failed = t.headers[size_t(done)].msg_hdr;
            if (failed.msg_iovlen > 1 && refusesSegmentation(errno)) {
                // Nothing behind it goes before it: the rest wait for the
                // next pass.
                error = errno;
                return int(failed.msg_iov - t.vectors.data());
            }
            // This one failed; the rest are tried again.
            ++done;
            continue;
        }
        _markSent(datagrams, written, done, sent);
        done += sent;
    }
    return -1;
}

void KUdpBatchWriter::_markSent(const std::vector<QByteArray>& datagrams,
                                std::vector<qint64>& written, int done, int sent) const
{
    const Tables& t = *m_tables;
    for (int m = done; m < done + sent; ++m) {
        const msghdr& header = t.headers[size_t(m)].msg_hdr;
        const size_t first = size_t(header.msg_iov - t.vectors.data());
        const size_t length = header.msg_iovlen;
        const qint64 bytes = qint64(t.headers[size_t(m)].msg_len);
        if (length == 1) {
            written[first] = bytes;
            continue;
        }
        // A run goes whole or not at all.
        qint64 runBytes = 0;
        for (size_t i = first; i < first + length; ++i) {
            runBytes += datagrams[i].size();
        }
        for (size_t i = first; i < first + length; ++i) {
            written[i] = bytes == runBytes ? datagrams[i].size() : 0;
        }
    }
}

} // namespace cloud_notify
