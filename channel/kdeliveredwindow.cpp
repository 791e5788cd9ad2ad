// SPDX-License-Identifier: Apache-2.0
#include "channel/kdeliveredwindow.h"

#include <QHash>

#include <algorithm>
#include <ctime>

namespace cloud_notify {

namespace {

constexpr size_t npos = size_t(-1);

qint64 coarseMonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

KDeliveredWindow::KDeliveredWindow(int capacity, qint64 lifetimeMs)
    : m_capacity(qBound(0, capacity, MaxCapacity)), m_lifetimeMs(qMax<qint64>(0, lifetimeMs))
{
    m_startMs = coarseMonotonicMs();
    if (m_capacity == 0) {
        return;
    }
    m_ring.resize(size_t(m_capacity));
    size_t tableSize = 1;
    while (tableSize < size_t(m_capacity) * 2) {
        tableSize <<= 1;
    }
    m_table.assign(tableSize, -1);
    m_mask = tableSize - 1;
}

void KDeliveredWindow::setServer(const QString& server)
{
    if (server == m_server) {
        return;
    }
    m_server = server;
    clear();
}

void KDeliveredWindow::clear()
{
    std::fill(m_table.begin(), m_table.end(), -1);
    std::fill(m_ring.begin(), m_ring.end(), Entry());
    m_next = 0;
    m_size = 0;
}

quint64 KDeliveredWindow::bodyHash(const QByteArray& body)
{
    const quint64 bits =
        quint64(uint(qHashBits(body.constData(), size_t(body.size()), 0x5bd1e995)));
    return (quint64(quint32(body.size())) << 32) | bits;
}

bool KDeliveredWindow::isRepeat(quint64 msgId, const QByteArray& body)
{
    return isRepeatAt(msgId, body, nowMs());
}

qint64 KDeliveredWindow::nowMs() const
{
    return coarseMonotonicMs() - m_startMs;
}

bool KDeliveredWindow::isRepeatAt(quint64 msgId, const QByteArray& body, qint64 nowMs)
{
    if (m_capacity == 0) {
        return false;
    }
    const quint64 hash = bodyHash(body);
    size_t free = npos;
    const size_t position = _find(msgId, &free);
    if (position != npos) {
        Entry& entry = m_ring[size_t(m_table[position])];
        if (entry.bodyHash == hash && nowMs - entry.timeMs <= m_lifetimeMs) {
            // A server that keeps sending it keeps it remembered.
            entry.timeMs = nowMs;
            return true;
        }
        // Another body under this id, or the entry expired: delivered anew.
        entry.live = false;
        free = _erase(position);
        --m_size;
    }
    const size_t home = _home(msgId);
    Entry& slot = m_ring[size_t(m_next)];
    if (slot.live) {
        // The oldest entry gives way. Its removal frees one position; when
        // that lies on the new id's probe sequence before `free`, the new id
        // belongs there (every position from its home up to it is taken).
        const size_t freed = _erase(slot.position);
        if (((freed - home) & m_mask) < ((free - home) & m_mask)) {
            free = freed;
        }
        --m_size;
    }
    slot = Entry{msgId, hash, nowMs, quint32(free), true};
    m_table[free] = m_next;
    ++m_size;
    m_next = m_next + 1 == m_capacity ? 0 : m_next + 1;
    return false;
}

size_t KDeliveredWindow::_home(quint64 msgId) const
{
    // Fibonacci hashing: message ids often count up by one.
    return size_t((msgId * Q_UINT64_C(0x9E3779B97F4A7C15)) >> 32) & m_mask;
}

size_t KDeliveredWindow::_find(quint64 msgId, size_t* free) const
{
    size_t i = _home(msgId);
    while (m_table[i] != -1) {
        if (m_ring[size_t(m_table[i])].msgId == msgId) {
            return i;
        }
        i = (i + 1) & m_mask;
    }
    if (free) {
        *free = i;
    }
    return npos;
}

size_t KDeliveredWindow::_erase(size_t position)
{
    // Backward-shift deletion keeps every probe sequence unbroken.
    size_t hole = position;
    size_t j = position;
    for (;;) {
        j = (j + 1) & m_mask;
        if (m_table[j] == -1) {
            break;
        }
        Entry& moved = m_ring[size_t(m_table[j])];
        const size_t home = _home(moved.msgId);
        // Moved into the hole unless its home lies cyclically in (hole, j].
        const bool homeBetween =
            hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!homeBetween) {
            m_table[hole] = m_table[j];
            moved.position = quint32(hole);
            hole = j;
        }
    }
    m_table[hole] = -1;
    return hole;
}

} // namespace cloud_notify
