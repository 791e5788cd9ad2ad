// SPDX-License-Identifier: Apache-2.0
#pragma once

// The pushes a channel handed to the host lately, to hand each one over
// once although a server sends it again (an acknowledgement lost on the way,
// a server that sends what a lost connection left unacknowledged).
//
// An entry is a message id with a 64-bit hash of the body (its length and a
// 32-bit hash of its bytes), and the time it was delivered or last repeated. A push is a
// repeat when an entry with its id and its body's hash is younger than the
// lifetime: a server that numbers from 1 again after a restart loses nothing,
// since another body under a known id is new. The window holds at most
// `capacity` entries in a ring, the oldest giving way, with an open-addressed
// table from id to ring slot beside it: a look-up costs O(1) and nothing is
// allocated after construction, whatever a server sends.
//
// The entries belong to one server: naming another server (setServer) empties
// the window.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace cloud_notify {

class KDeliveredWindow
{
public:
    // The most entries a window may hold.
    static constexpr int MaxCapacity = 8192;

    // `capacity` entries at most (0 keeps none: nothing is a repeat), each
    // kept `lifetimeMs` after its delivery.
    KDeliveredWindow(int capacity, qint64 lifetimeMs);

    // The window's entries came from `server` ("host:port"); another server
    // empties it.
    void setServer(const QString& server);
    // True when this id with this body was delivered, or last seen again,
    // within the lifetime (the entry's time becomes now); otherwise the push
    // is recorded as delivered now and false is returned.
    bool isRepeat(quint64 msgId, const QByteArray& body);
    // The same at `nowMs` of the window's clock.
    bool isRepeatAt(quint64 msgId, const QByteArray& body, qint64 nowMs);
    void clear();

    int capacity() const { return m_capacity; }
    qint64 lifetimeMs() const { return m_lifetimeMs; }
    // Entries held, expired ones included until they give way.
    int size() const { return m_size; }
    // Milliseconds of the window's clock: the coarse monotonic clock (a few
    // milliseconds of resolution, against lifetimes of seconds), since the
    // window was made. It is read for every push, and a coarse read costs a
    // fraction of a precise one.
    qint64 nowMs() const;

    static quint64 bodyHash(const QByteArray& body);

private:
    struct Entry
    {
        quint64 msgId = 0;
        quint64 bodyHash = 0;
        qint64 timeMs = 0;
        // The table position that holds this slot, while live.
        quint32 position = 0;
        bool live = false;
    };

    size_t _home(quint64 msgId) const;
    // The table position holding the slot of `msgId`, or npos; `free` gets
    // the free position the search ended at when it is not found.
    size_t _find(quint64 msgId, size_t* free = nullptr) const;
    // Empties `position`, keeping every probe sequence unbroken; returns the
    // one position that was occupied before and is free now.
    size_t _erase(size_t position);

    const int m_capacity;
    const qint64 m_lifetimeMs;
    qint64 m_startMs = 0;
    QString m_server;
    std::vector<Entry> m_ring;
    // Ring slots by id; -1 is a free position. At least twice the capacity,
    // a power of two.
    std::vector<int> m_table;
    size_t m_mask = 0;
    int m_next = 0;
    int m_size = 0;
};

} // namespace cloud_notify
