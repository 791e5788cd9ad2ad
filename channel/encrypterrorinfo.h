// SPDX-License-Identifier: Apache-2.0
#pragma once

// The result of one operation of the channel cipher, as the channels report it.

#include <QMetaType>
#include <QString>

// Kept outside the library namespace so that its meta-type name is
// "EncryptErrorInfo"; cloud_notify::EncryptErrorInfo names the same type.
struct EncryptErrorInfo
{
    // Values of errortype.
    enum ErrorType : int
    {
        Success = 0,
        InitFailed = 1,
        EncryptFailed = 2,
        DecryptFailed = 3,
    };

    int errortype = Success;
    int encrypttype = 0; // the algorithm type in force
    QString linktype;    // "tcp" or "udp"
    QString userid;
    QString usertype;
    int msgtype = 0;   // type of the frame concerned (0 for initialisation)
    int errorcode = 0; // the cipher's result code; 0 is success

    EncryptErrorInfo() = default;
    EncryptErrorInfo(int errorType, int msgType, int errorCode)
        : errortype(errorType), msgtype(msgType), errorcode(errorCode)
    {}
};

namespace cloud_notify {
using ::EncryptErrorInfo;
} // namespace cloud_notify

Q_DECLARE_METATYPE(EncryptErrorInfo)
