// SPDX-License-Identifier: Apache-2.0
#pragma once

// A discrete-event model of a fleet of TCP clients in a reconnect storm.
//
// Every client follows the library's path: login request -> answer ->
// connection -> authentication -> online, and on every failure waits what
// the library's own back-off policies give (login retry step or circuit
// breaker delay, the CDN brake and its re-checks, the TCP reconnect window).
// The servers are capacities per second of virtual time and an outage
// schedule. A client has at most one pending event; the queue holds
// (time, client) pairs packed in 64 bits, so that a run repeats exactly for
// a seed.
//
// Two variants of when the TCP reconnect window starts over: ResetOnConnect, when a
// connection is made (and when the channel authenticates), and ResetOnAuth, only
// when the channel authenticates.

#include "kstormscenario.h"
#include "kstormseries.h"

#include <QtGlobal>

namespace cloud_notify {
namespace stormsim {

class KStormSimulator
{
public:
    enum class Variant
    {
        ResetOnConnect,
        ResetOnAuth,
    };

    explicit KStormSimulator(const KStormScenario& scenario);

    KStormSeries run(Variant variant, quint32 seed) const;

    static QString variantName(Variant variant);

private:
    KStormScenario m_scenario;
};

} // namespace stormsim
} // namespace cloud_notify
