#pragma once

// Writes datagrams to one destination in batches, several per system call
// (sendmmsg). Consecutive datagrams of one size go as segmented runs
// (UDP_SEGMENT): the kernel cuts a run into the same single datagrams on the
// way out, so a peer sees no difference, and the run costs one pass through
// the stack. Where the kernel refuses segmentation (an older kernel, a route
// without checksum offload) the writer falls back to single datagrams for
// good and writes the refused ones again. The message tables are kept
// between writes.

#include <QByteArray>
#include <QtGlobal>

#include <sys/socket.h>

#include <memory>
#include <vector>

namespace cloud_notify {

class KUdpBatchWriter
{
public:
    // Datagrams of one segmented run at most, and its bytes at most.
    static constexpr int MaxRunDatagrams = 64;
    static constexpr int MaxRunBytes = 64000;

    KUdpBatchWriter();
    ~KUdpBatchWriter();
    KUdpBatchWriter(const KUdpBatchWriter&) = delete;
    KUdpBatchWriter& operator=(const KUdpBatchWriter&) = delete;

    // Writes `datagrams` in order to `to` through the socket `fd`, without
    // waiting. `written` gets, per datagram, the bytes written or -1 for a
    // datagram that could not be written.
    void write(int fd, const sockaddr* to, socklen_t toLength,
               const std::vector<QByteArray>& datagrams, std::vector<qint64>& written);

    // False once the kernel refused a segmented run.
    bool isSegmenting() const { return m_segmenting; }

private:
    struct Tables;

    // Writes the datagrams from index `from` on, as runs when `segmenting`.
    // If the kernel refused a run as such, nothing from that run on is
    // written; returns the run's first index (and the kernel's answer in
    // `error`), else -1.
    int _writePass(int fd, const sockaddr* to, socklen_t toLength,
                   const std::vector<QByteArray>& datagrams, std::vector<qint64>& written, int from,
                   bool segmenting, int& error);

    bool m_segmenting = true;
    std::unique_ptr<Tables> m_tables;
};

} // namespace cloud_notify
