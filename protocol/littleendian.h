// SPDX-License-Identifier: Apache-2.0
#pragma once

// Little-endian field access for the frame and datagram headers. For use
// inside the library's .cpp files.

#include <QByteArray>
#include <QtEndian>

namespace cloud_notify::protocol {

// Appends value to out, least significant byte first.
template <typename T> void appendLittleEndian(QByteArray& out, T value)
{
    uchar bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), int(sizeof(T)));
}

// Reads a T stored least significant byte first at `at`; the caller has
// checked that sizeof(T) bytes are there.
template <typename T> T readLittleEndian(const char* at)
{
    return qFromLittleEndian<T>(reinterpret_cast<const uchar*>(at));
}

} // namespace cloud_notify::protocol
