// SPDX-License-Identifier: Apache-2.0
#pragma once

// The fixed header of a TCP frame, as held in memory.

#include <QtGlobal>

namespace cloud_notify::protocol {

struct MessageHeader
{
    quint32 m_magic = 0;
    quint16 m_version = 0;
    quint16 m_headerLen = 0;
    quint32 m_bodyLen = 0;
    quint32 m_type = 0;
    quint64 m_msgId = 0;
    quint8 m_securityFlag = 0;
};

} // namespace cloud_notify::protocol
