// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the push server records of its clients.

#include "protocol/payloadcodec.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace cloud_notify::refserver {

// An authentication request and how it was answered.
struct AuthRecord
{
    int session = 0;
    quint64 msgId = 0;
    quint32 type = 0;
    bool parsed = false;         // the body was a readable Auth struct
    protocol::AuthFields fields; // sid and authToken are secrets: never logged
    bool accepted = false;       // the server meant to let it in
    QString answer;              // the text sent ("OK", "REFUSED", "ok"; empty: none)
    bool encrypted = false;      // the session's bodies are encrypted
};

// An acknowledgement (type 7168) the client sent.
struct AckRecord
{
    int session = 0;
    quint64 msgId = 0;
    quint32 pushedType = 0; // type of the pushed frame with that id; 0 when unknown
};

// Business data the client sent upstream.
struct BusinessRecord
{
    int session = 0;
    quint64 msgId = 0;
    quint32 type = 0;
    QByteArray data;        // plain bytes (decrypted when the session is encrypted)
    bool encrypted = false; // the body arrived encrypted
    bool decryptOk = true;
    bool authenticated = false; // the session was authenticated when it arrived
    bool answered = false;      // a response went back under the same id
};

// A message to push after each authentication.
struct ScriptedPush
{
    quint32 type = 0;
    int size = 0; // event_data of this many bytes (ignored when data is set)
    QByteArray data;
};

} // namespace cloud_notify::refserver
