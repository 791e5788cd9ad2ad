#pragma once

// Misbehaviours the push server can be told to show, for tests and demos.
// Sessions read the server's current faults at each decision, so a change
// applies to open connections at once.

namespace cloud_notify::refserver {

struct PushFaults
{
    enum class AuthAnswer
    {
        Ok,          // "OK"
        Refused,     // "REFUSED"
        LowerCaseOk, // "ok", which a client must not take for "OK"
        None,        // no answer at all
    };

    AuthAnswer authAnswer = AuthAnswer::Ok;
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
    bool answerBusinessData = true;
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
