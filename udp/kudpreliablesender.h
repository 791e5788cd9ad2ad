// SPDX-License-Identifier: Apache-2.0
#pragma once

// The upstream business packets of a UDP session that wait for their
// acknowledgement.
//
// Each packet is kept by message id with the datagram that was written and a
// single-shot timer of its own. When the timer fires the datagram is written
// again while the session is up and tries are left (a statistics record of
// kind 5, or 6 with the write's error); after the last try, or when the
// session is down, the packet is given up (a record of kind 6, "timesLimit" or
// "unconnected") and gaveUp tells why. A packet of the same id replaces the
// one pending. The store takes a packet while it holds at most its cache
// limit.
//
// The sender has no socket: it asks its owner whether the session is up and
// has it write the datagrams.

#include "channel/channelsettings.h"
#include "protocol/channelerrors.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace cloud_notify {

class KUdpReliableSenderTestAccess;

class KUdpReliableSender : public QObject
{
    Q_OBJECT
public:
    // Why a pending packet was given up.
    enum GiveUpReason
    {
        TriesExhausted, // no acknowledgement after the last try
        NotConnected,   // its timer fired outside a session
    };
    Q_ENUM(GiveUpReason)

    // Whether the session is up now.
    using ConnectedCheck = std::function<bool()>;
    // Writes one datagram: None, or why not.
    using Writer = std::function<protocol::SendError(const QByteArray& datagram)>;

    // The resend interval, the try limit and the cache limit come from
    // `limits` ("udpBizPkgInterval", "udpBizPkgMaxTryTimes",
    // "udpBizPkgMaxCache").
    KUdpReliableSender(ConnectedCheck connected, Writer write,
                       const UdpSendLimits& limits = UdpSendLimits(), QObject* parent = nullptr);
    ~KUdpReliableSender() override;

    int intervalMs() const { return m_interval; }
    int maxTryTimes() const { return m_maxTryTimes; }
    int maxCache() const { return m_maxCache; }

    int pendingCount() const { return int(m_pending.size()); }
    // Whether add() would take a packet now.
    bool hasRoom() const { return qint64(m_pending.size()) <= qint64(m_maxCache); }
    bool isPending(quint64 msgId) const { return m_pending.count(msgId) != 0; }

    // Keeps a packet whose first write is being made, and arms its timer;
    // false (nothing kept) when the store is full.
    bool add(quint64 msgId, quint32 msgType, const QByteArray& datagram);
    // The packet was acknowledged: it is forgotten.
    void acknowledge(quint64 msgId) { m_pending.erase(msgId); }
    // Takes every pending packet out with its timer stopped: their message
    // ids and types, in the order of the ids.
    std::vector<std::pair<quint64, quint32>> takeAll();

signals:
    void gaveUp(quint64 msgId, quint32 msgType, KUdpReliableSender::GiveUpReason reason);

private:
    friend class KUdpReliableSenderTestAccess;

    // One packet waiting for its acknowledgement.
    struct Record
    {
        quint64 msgId = 0;
        quint32 msgType = 0;
        QByteArray datagram;
        quint32 tryCount = 0;
        // A child of the sender, deleted with the record.
        QPointer<QTimer> timer;
        // Set while the record's own timeout is handled.
        bool inTimeout = false;
        Record() = default;
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
        ~Record();
    };

    void _onTimeout(quint64 msgId);

    const ConnectedCheck m_connected;
    const Writer m_write;
    const int m_interval;
    const int m_maxTryTimes;
    const int m_maxCache;
    // Pending packets by message id.
    std::map<quint64, std::shared_ptr<Record>> m_pending;
};

} // namespace cloud_notify
