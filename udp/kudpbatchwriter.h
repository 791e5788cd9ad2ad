// SPDX-License-Identifier: Apache-2.0
#pragma once

// Writes datagrams to one destination in batches, several per system call
// (sendmmsg). Consecutive datagrams of one size, and a shorter one after
// them, go as segmented runs (UDP_SEGMENT): the kernel cuts a run into the
// same single datagrams on the way out, so a peer sees no difference, and
// the run costs one pass through the stack. A socket is asked first whether its kernel segments at
// all (an older kernel would ignore the request and send a run as one datagram); where the kernel
// refuses a run (a route without checksum offload, a path too narrow) the writer falls back to
// single datagrams for the rest of the socket's life and writes the refused ones again. The message
// tables are kept between writes.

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

    // A new socket `fd` to write through: runs if its kernel segments.
    void startSocket(int fd);

    // Writes `datagrams` in order to `to` through the socket `fd`, without
    // waiting. `written` gets, per datagram, the bytes written or -1 for a
    // datagram that could not be written.
    void write(int fd, const sockaddr* to, socklen_t toLength,
               const std::vector<QByteArray>& datagrams, std::vector<qint64>& written);

    // True while runs are written: the socket's kernel segments and has
    // refused no run.
    bool isSegmenting() const { return m_segmenting; }

    // Whether the kernel segments writes of the UDP socket `fd`.
    static bool kernelSegments(int fd);

private:
    struct Tables;

    // Writes the datagrams from index `from` on, as runs when `segmenting`.
    // If the kernel refused a run as such, nothing from that run on is
    // written; returns the run's first index (and the kernel's answer in
    // `error`), else -1.
    int _writePass(int fd, const sockaddr* to, socklen_t toLength,
                   const std::vector<QByteArray>& datagrams, std::vector<qint64>& written, int from,
                   bool segmenting, int& error);
    // The messages of a pass into the tables: one per run (or single
    // datagram), from index `from` on.
    void _buildMessages(const sockaddr* to, socklen_t toLength,
                        const std::vector<QByteArray>& datagrams, int from, bool segmenting);
    // What the kernel took of `sent` messages from message `done` on, into
    // `written` by datagram.
    void _markSent(const std::vector<QByteArray>& datagrams, std::vector<qint64>& written, int done,
                   int sent) const;

    bool m_segmenting = false;
    std::unique_ptr<Tables> m_tables;
};

} // namespace cloud_notify
