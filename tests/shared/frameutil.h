// SPDX-License-Identifier: Apache-2.0
#pragma once

// Frame bytes built field by field for the tests, independent of the
// library's serializer.

#include <QByteArray>
#include <QtGlobal>

namespace cloud_notify::test {

inline void putLittleEndian(QByteArray& out, quint64 value, int size)
{
    for (int i = 0; i < size; ++i) {
        out.append(char((value >> (8 * i)) & 0xff));
    }
}

// A TCP frame header with the given fields; the security flag byte (1) is
// added when secure is set, and padding zero bytes fill the header up to
// headerLen when it is longer.
inline QByteArray tcpFrame(bool secure, quint32 type, quint64 msgId, const QByteArray& body,
                           int headerLen = -1, quint32 magic = 0x4B837900, int version = -1,
                           qint64 bodyLen = -1)
{
    const int minimum = secure ? 25 : 24;
    if (headerLen < 0) {
        headerLen = minimum;
    }
    if (version < 0) {
        version = secure ? 3 : 1;
    }
    QByteArray out;
    putLittleEndian(out, magic, 4);
    putLittleEndian(out, quint64(version), 2);
    putLittleEndian(out, quint64(headerLen), 2);
    putLittleEndian(out, bodyLen < 0 ? quint64(body.size()) : quint64(bodyLen), 4);
    putLittleEndian(out, type, 4);
    putLittleEndian(out, msgId, 8);
    if (secure) {
        out.append('\x01');
    }
    while (out.size() < headerLen) {
        out.append('\xee');
    }
    out.append(body);
    return out;
}

} // namespace cloud_notify::test
