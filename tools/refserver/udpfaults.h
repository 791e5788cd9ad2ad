// SPDX-License-Identifier: Apache-2.0
#pragma once

// Misbehaviours the UDP push server can be told to show, for tests and demos.
// The server reads its current faults at each decision, so a change applies
// to open sessions at once.

#include "tools/refserver/pushfaults.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <array>

namespace cloud_notify::refserver {

// Kinds of received datagrams that seeded loss can swallow.
enum class UdpLossKind
{
    Acks,       // 7168 from the client (acknowledgements of pushes)
    Heartbeats, // link type 3
    Detections, // link types 4, 34, 39 and 41
    Upstream,   // business data other than acknowledgements and authentication
    Auth,       // authentication requests
};
constexpr int kUdpLossKindCount = 5;

struct UdpFaults
{
    // "acks", "heartbeats", "detections", "upstream" or "auth"; false,
    // leaving kind alone, for another name.
    static bool lossKindForName(const QString& name, UdpLossKind& kind)
    {
        static const char* const names[kUdpLossKindCount] = {"acks", "heartbeats", "detections",
                                                             "upstream", "auth"};
        for (int i = 0; i < kUdpLossKindCount; ++i) {
            if (name == QLatin1String(names[i])) {
                kind = UdpLossKind(i);
                return true;
            }
        }
        return false;
    }
    static QString lossKindName(UdpLossKind kind)
    {
        static const char* const names[kUdpLossKindCount] = {"acks", "heartbeats", "detections",
                                                             "upstream", "auth"};
        return QLatin1String(names[int(kind)]);
    }

    // Init requests to leave unanswered (and unrecorded as sessions): a
    // count that goes down with each one ignored; -1 ignores all.
    int ignoreInitRequests = 0;
    // Record and announce everything, answer nothing: no init, detection,
    // authentication or business answers. An init still gives the session a
    // new session id (without a response), so that what the driver writes
    // with sendLinkTo carries it. Pushes and the send functions go out as
    // usual.
    bool passive = false;
    // Per kind, the percentage (0 to 100) of received datagrams the server
    // acts as if it never got. The draws come from lossSeed: the same seed
    // and the same datagrams lose the same ones. The draw sequence starts
    // again whenever the faults are set.
    std::array<int, kUdpLossKindCount> lossPercent{};
    quint32 lossSeed = 1;
    // How authentication requests are answered (Fixed: fixedAuthAnswer to
    // every request).
    PushFaults::AuthAnswer authAnswer = PushFaults::AuthAnswer::Ok;
    QString fixedAuthAnswer;
    // Answer upstream business data under its id.
    bool answerUpstream = true;
    // Answer init requests with session id 0 in the header.
    bool initSessionIdZero = false;

    int loss(UdpLossKind kind) const { return lossPercent[size_t(kind)]; }
    void setLoss(UdpLossKind kind, int percent)
    {
        lossPercent[size_t(kind)] = qBound(0, percent, 100);
    }
};

} // namespace cloud_notify::refserver

Q_DECLARE_METATYPE(cloud_notify::refserver::UdpLossKind)
