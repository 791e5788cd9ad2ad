#pragma once

// The error record that the channels pass to the manager (and the manager to
// the host) in their sigError signals.

#include <QMetaType>
#include <QString>

namespace cloud_notify::protocol {

struct ErrorInfo
{
    int type = 0;    // what went wrong
    int code = 0;    // a code or count that goes with the type
    QString text;    // empty or a message id in decimal
    int msgType = 0; // the message type concerned (0 on the TCP channel)

    ErrorInfo() = default;
    ErrorInfo(int errorType, int errorCode, const QString& errorText = QString(),
              int errorMsgType = 0)
        : type(errorType), code(errorCode), text(errorText), msgType(errorMsgType)
    {}

    friend bool operator==(const ErrorInfo& a, const ErrorInfo& b)
    {
        return a.type == b.type && a.code == b.code && a.text == b.text && a.msgType == b.msgType;
    }
    friend bool operator!=(const ErrorInfo& a, const ErrorInfo& b) { return !(a == b); }
};

} // namespace cloud_notify::protocol

Q_DECLARE_METATYPE(cloud_notify::protocol::ErrorInfo)
