// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the login endpoint saw of one request and how it answered.

#include "tools/refserver/loginreply.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrlQuery>

namespace cloud_notify::refserver {

struct LoginRequestRecord
{
    QByteArray method;
    QString path;
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    bool overTls = false;

    bool cookiePresent = false;  // a "Cookie" header was sent
    bool cookieReadable = false; // both values decrypted with the server's key
    // The session ids read back from the cookie (only when readable). Kept for
    // tests; never logged.
    QByteArray sid;
    QByteArray sids;

    LoginReply reply; // what was answered (403 when the cookie was refused)
    bool encryptInfoGiven = false;
    bool tokenGiven = false;
    // The answer's body. It holds the token and the cipher key: for tests and
    // for a redacted display, never for a log line.
    QByteArray answerBody;
};

} // namespace cloud_notify::refserver
