// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/hostitem.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace cloud_notify {

// The JSON object of a 200 answer of the login service, read: the usable
// connectors ("Connectors", each with "Weight", "Protocol" and an "Addr" of
// host and port), the validity in seconds ("Timeout"), and the channel
// token and cipher parameters ("Token", "EncryptInfo" with "AlgorithmType",
// "Key" and "Iv"). Nothing is checked here but the form of each value; the
// login service decides what an answer without connectors or validity means.
class KLoginAnswer
{
public:
    // Reads the answer; false, with nothing read, when it is not a JSON
    // object (an empty body included).
    bool read(const QByteArray& data);

    // "Addr" is a host, a colon and a decimal port from 1 to 65535. A port
    // above 65535 is rejected rather than cut to 16 bits, which would name
    // another server; so is anything else than exactly two parts (an IPv6
    // literal).
    static bool parseAddr(const QString& addr, QString& ip, quint16& port);

    // The connectors with a usable "Addr", in the answer's order; empty
    // objects are left out silently.
    const QList<HostItem>& connectors() const { return m_connectors; }
    // The "Addr" of every other connector object, for the log.
    const QStringList& skippedAddrs() const { return m_skippedAddrs; }
    // "Timeout", 0 when missing or not a number.
    int timeout() const { return m_timeout; }
    QString token() const { return m_token; }
    // Whether "EncryptInfo" is a non-empty object; the cipher values are 0
    // and empty otherwise.
    bool hasEncryptInfo() const { return m_hasEncryptInfo; }
    int algorithmType() const { return m_algorithmType; }
    QString key() const { return m_key; }
    QString iv() const { return m_iv; }

private:
    QList<HostItem> m_connectors;
    QStringList m_skippedAddrs;
    int m_timeout = 0;
    QString m_token;
    bool m_hasEncryptInfo = false;
    int m_algorithmType = 0;
    QString m_key;
    QString m_iv;
};

} // namespace cloud_notify
