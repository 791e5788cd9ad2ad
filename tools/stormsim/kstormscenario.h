// SPDX-License-Identifier: Apache-2.0
#pragma once

// One reconnect-storm scenario: the fleet, the servers' capacities, the
// outage schedule and the client settings, read from a JSON file and changed
// by key=value pairs (the same keys as the file's).
//
// Capacities are per second for a fleet of one million clients and scale
// with the fleet's size, so that one scenario file serves every fleet size.
// Times in the file are seconds.

#include "discovery/kcircuitbreakerpolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace cloud_notify {
namespace stormsim {

class KStormScenario
{
public:
    // What the push servers do with a connection beyond their capacity.
    enum class PushOverload
    {
        Refuse,          // the connection is refused
        AcceptThenClose, // accepted, then closed before the authentication answer
    };

    // A span of time in ms, [fromMs, toMs).
    struct Span
    {
        qint64 fromMs = 0;
        qint64 toMs = 0;
    };
    // From `fromMs` on, the CDN's "login_retry_rate" is `rate`.
    struct BrakeStep
    {
        qint64 fromMs = 0;
        int rate = 100;
    };

    QString name;
    QString title;
    qint64 durationMs = 3600000;
    int clients = 1000000;

    // The fleet either starts online (logged in at random times within the
    // login validity before 0) or starts each client at a random time in
    // [startFromMs, startToMs].
    bool startOnline = true;
    qint64 startFromMs = 0;
    qint64 startToMs = 0;

    // Login service: answers per second (per million clients) and the status
    // beyond (429 or 500); while down, the status it gives (0: refused
    // connection, 429, 500) or, with loginDownTimesOut, no answer at all.
    double loginCapacity = 20000;
    int loginOverloadStatus = 429;
    int loginDownStatus = 0;
    bool loginDownTimesOut = false;
    int loginValiditySeconds = 3600;
    int loginLatencyMs = 100;

    // Push servers: how many, connections per second each (per million
    // clients), and what they do beyond.
    int pushServers = 10;
    double connectCapacity = 2000;
    PushOverload pushOverload = PushOverload::Refuse;
    int connectLatencyMs = 50;
    int authLatencyMs = 50;

    QList<Span> loginDown;
    QList<Span> pushDown;
    // Before the first step the rate is 100 (every retry released).
    QList<BrakeStep> cdnBrake;

    // The client's settings (seconds, as stored) and the breaker's remote
    // configuration; defaults are the library's.
    int retryWaitSeconds;
    int tcpMaxIntervalSeconds;
    int loginMaxIntervalSeconds;
    int cdnMaxIntervalSeconds;
    KRetryStrategy::KCircuitBreakerPolicy::Config breaker;

    // The transport: TCP, or UDP sessions. A UDP client notices a server
    // that went silent only through its keep-alive, `udpSilenceSeconds` after
    // the last packet (60 s heartbeats, 5 of them before up detections, 3
    // detections: 480 s with the server's defaults), and restarts its
    // session after the server's restart strategy and factor.
    bool udp = false;
    qint64 udpRestartStrategy;
    int udpRestartFactorSeconds;
    int udpMaxIntervalSeconds;
    int udpSilenceSeconds = 480;

    // When the disruption begins: the time until 99 % online counts from it.
    qint64 disruptionMs = 0;

    KStormScenario();

    // Sets one key ("loginCapacity", "pushDown" = "60-360,900-960",
    // "cdnBrake" = "0:0,600:100", "breaker.enable", "tcpReconnectMaxInterval",
    // ...). False with `error` set for an unknown key or a bad value.
    bool set(const QString& key, const QString& value, QString* error);
    // Reads a scenario file's JSON object; false with `error` set.
    bool load(const QByteArray& json, QString* error);

    // Per second, for this fleet.
    int loginCapacityPerSecond() const;
    int connectCapacityPerSecond() const;
    // The client settings as the library's getters give them.
    int tcpBaseWaitMs() const;
    qint64 tcpMaxIntervalMs() const;
    int loginMaxMinutes() const;
    qint64 cdnMaxIntervalMs() const;
    qint64 udpMaxIntervalMs() const;
    // The CDN rate at `ms`.
    int brakeRateAt(qint64 ms) const;
    // The end of the last outage or brake step (0 without any).
    qint64 lastDisturbanceEndMs() const;
};

} // namespace stormsim
} // namespace cloud_notify
