// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief The error record that the channels pass to the manager, and the
 * manager and the notifiers to the host, in their `sigError` signals.
 */

#include <QMetaType>
#include <QString>

namespace cloud_notify::protocol {

/**
 * @brief What went wrong, as ErrorInfo::type carries it.
 *
 * "Signalled" types reach the host through `sigError`; "reported" ones only
 * go to the statistics.
 */
enum ErrorType : int
{
    ErrorNoServer = 7,           ///< no server to connect to (code 0); signalled
    ErrorFrameSplit = 8,         ///< a TCP frame took several reads (code: reads); reported
    ErrorFrameSplitTooOften = 9, ///< a TCP frame incomplete after 4+ reads (code: reads,
                                 ///< text: its message id); signalled
    ErrorStreamOutOfStep = 10,   ///< a TCP header is invalid, the buffer dropped (code: the
                                 ///< parse result, text: message id); signalled
    ErrorBadPayload = 11,        ///< a pushed body is not a valid EventPayload; signalled
    ErrorMultipleFrames = 12,    ///< one TCP read held several frame starts (code: their
                                 ///< number); reported
    ErrorHeartbeatFailed = 13,   ///< the TCP heartbeat went unanswered too often; reported
    ErrorUdpPacket = 14,         ///< a UDP packet failed (code: the link error type)
    ErrorUdpAuth = 15,           ///< UDP authentication failed (code: the auth error code)
    ErrorLoginService = 16,      ///< the login request failed (code: its code); signalled
    ErrorCipherInit = 17,        ///< the channel cipher could not be initialised (code: the
                                 ///< login code); signalled
    ErrorDecrypt = 19,           ///< a pushed TCP body could not be decrypted; signalled
    ErrorNoHostServices = 20,    ///< `login` found no host services (no KHostServices and
                                 ///< no KCoreApplication; code 0); signalled at once
    ErrorLoginAnswer = 21,       ///< the login service answered 200 with an unusable body
                                 ///< (code: 1 not a JSON object, an empty body included,
                                 ///< 2 no usable connector, 3 no validity); signalled, the
                                 ///< request is retried
    ErrorPlainFallback = 22,     ///< the cipher kept failing (code 1: the channel logs in
                                 ///< again without encryption; code 0: the fallback is
                                 ///< switched off, it logs in again encrypted; text: "tcp"
                                 ///< or "udp"); signalled
    ErrorAuthRefused = 23,       ///< the server refused the authentication (text: the
                                 ///< request's message id, msgType: the auth type);
                                 ///< signalled
};

/**
 * @brief One error, as `sigError` of ICloudNotifyManager carries it.
 *
 * Registered with Qt's meta-type system as
 * "cloud_notify::protocol::ErrorInfo", so it travels through queued
 * connections.
 */
struct ErrorInfo
{
    int type = 0;    ///< what went wrong (ErrorType)
    int code = 0;    ///< a code or count that goes with the type
    QString text;    ///< empty or a message id in decimal
    int msgType = 0; ///< the message type concerned (0 on the TCP channel)

    /// Type 0, code 0, no text, message type 0.
    ErrorInfo() = default;
    /// An error of `errorType` (ErrorType) with its code, text and message type.
    ErrorInfo(int errorType, int errorCode, const QString& errorText = QString(),
              int errorMsgType = 0)
        : type(errorType), code(errorCode), text(errorText), msgType(errorMsgType)
    {}

    /// Equal when all four fields are equal.
    friend bool operator==(const ErrorInfo& a, const ErrorInfo& b)
    {
        return a.type == b.type && a.code == b.code && a.text == b.text && a.msgType == b.msgType;
    }
    /// Not operator==().
    friend bool operator!=(const ErrorInfo& a, const ErrorInfo& b) { return !(a == b); }
};

} // namespace cloud_notify::protocol

Q_DECLARE_METATYPE(cloud_notify::protocol::ErrorInfo)
