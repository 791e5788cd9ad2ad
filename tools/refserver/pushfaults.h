// SPDX-License-Identifier: Apache-2.0
#pragma once

// Misbehaviours the push server can be told to show, for tests and demos.
// Sessions read the server's current faults at each decision, so a change
// applies to open connections at once.

#include <QLatin1String>
#include <QString>
#include <QtGlobal>

namespace cloud_notify::refserver {

struct PushFaults
{
    enum class AuthAnswer
    {
        Ok,          // "OK"
        Refused,     // "REFUSED"
        LowerCaseOk, // "ok", which a client must not take for "OK"
        None,        // no answer at all
        Fixed,       // fixedAuthAnswer, to every request whatever it carries
    };

    // The text a push server answers an authentication with ("OK",
    // "REFUSED", "ok"); empty for None and Fixed (the fault's own text).
    static QString authAnswerText(AuthAnswer answer)
    {
        switch (answer) {
        case AuthAnswer::Ok:
            return QStringLiteral("OK");
        case AuthAnswer::Refused:
            return QStringLiteral("REFUSED");
        case AuthAnswer::LowerCaseOk:
            return QStringLiteral("ok");
        case AuthAnswer::None:
        case AuthAnswer::Fixed: // the fault's own text
            break;
        }
        return QString();
    }

    // The answer named "ok", "refused", "lowercase" or "none" (as the command
    // line and the console spell them, in lower case); false, leaving answer
    // alone, for another name (a Fixed answer has none).
    static bool authAnswerForName(const QString& name, AuthAnswer& answer)
    {
        if (name == QLatin1String("ok")) {
            answer = AuthAnswer::Ok;
        } else if (name == QLatin1String("refused")) {
            answer = AuthAnswer::Refused;
        } else if (name == QLatin1String("lowercase")) {
            answer = AuthAnswer::LowerCaseOk;
        } else if (name == QLatin1String("none")) {
            answer = AuthAnswer::None;
        } else {
            return false;
        }
        return true;
    }

    AuthAnswer authAnswer = AuthAnswer::Ok;
    // The text of a Fixed answer. A session that gets "OK" counts as
    // authenticated, whatever its request carried.
    QString fixedAuthAnswer;
    // Close a connection once it has written this many frames (0: never).
    int dropAfterFrames = 0;
    // Write in pieces of at most this many bytes, one piece per event-loop
    // turn after writeDelayMs (0: every frame in one write).
    int writeChunkSize = 0;
    int writeDelayMs = 1;
    // Read and record everything, write nothing.
    bool silent = false;
    // Close every new connection at once.
    bool refuseConnections = false;
    bool answerHeartbeats = true;
    // Percentage (0 to 100) of the clients' acknowledgements the server acts
    // as if it never got (seeded, the same draws for the same seed).
    int ackLossPercent = 0;
    bool answerBusinessData = true;
    // Read and record everything, answer none of it: no authentication
    // answer (a Fixed one still goes out), no heartbeat answer, no business
    // answer, and a client stream out of step is reported without closing the
    // connection. What the server is told to write (pushes, frames, raw
    // bytes) goes out as usual.
    bool passive = false;

    // After each authentication, push this many messages (negative: without
    // end) as fast as the client takes them: of type floodPushType, with
    // floodPushSize bytes of event data and their number within the flood,
    // from 0, as the header entry "flood_seq".
    qint64 floodPushes = 0;
    quint32 floodPushType = 100;
    int floodPushSize = 16;
    // Flood messages written per turn of the event loop, while less than
    // 256 KiB wait for the client. 0: all that are left of a flood with an
    // end in one go, however much waits (a burst as a hostile server writes
    // it); an endless flood then writes 256 per turn.
    int floodPushesPerTurn = 256;
    // Stop reading a connection once it is authenticated: whatever the client
    // sends from then on (its acknowledgements first) stays unread and, once
    // the buffers on the way are full, holds the client's writes back.
    bool stopReadingAfterAuth = false;
    // After each authentication, write bytes that are no frames, without end,
    // as fast as the client takes them.
    bool endlessGarbage = false;
};

// Broken frame headers the push server can send on request.
enum class BadHeader
{
    Magic,        // the magic is not 0x4B837900
    Version,      // version 2, neither variant
    HeaderLength, // a header length below the minimum
    OtherVariant, // a well-formed frame of the other security variant
};

} // namespace cloud_notify::refserver
