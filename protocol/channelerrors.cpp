// SPDX-License-Identifier: Apache-2.0
#include "protocol/channelerrors.h"

namespace cloud_notify {
namespace protocol {
namespace errors {

QString reportText(SendError error)
{
    switch (error) {
    case SendError::None:
    case SendError::Abandoned:
        break;
    case SendError::NullConnection:
        return QStringLiteral("nullConnection");
    case SendError::EncryptFailed:
        return QStringLiteral("encryptFailed");
    case SendError::Unconnected:
        return QStringLiteral("unconnected");
    case SendError::CacheLimit:
        return QStringLiteral("cacheLimit");
    case SendError::SocketNull:
        return QStringLiteral("socketNull");
    case SendError::DataEmpty:
        return QStringLiteral("dataEmpty");
    case SendError::HostErr:
        return QStringLiteral("hostErr");
    case SendError::WriteFail:
        return QStringLiteral("writeFail");
    }
    return QString();
}

QString reportText(LinkError error)
{
    switch (error) {
    case LinkError::CacheLimit:
        return QStringLiteral("cacheLimit");
    case LinkError::TimesLimit:
        return QStringLiteral("timesLimit");
    case LinkError::Unconnected:
        return QStringLiteral("unconnected");
    case LinkError::SendFailed:
        return QStringLiteral("sendFailed");
    }
    return QString();
}

} // namespace errors
} // namespace protocol
} // namespace cloud_notify
