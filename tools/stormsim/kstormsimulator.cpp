// SPDX-License-Identifier: Apache-2.0
#include "kstormsimulator.h"

#include "discovery/kcdnrecheckpolicy.h"
#include "discovery/kcircuitbreakerpolicy.h"
#include "discovery/kloginretrypolicy.h"
#include "tcp/ktcpbackoffpolicy.h"
#include "udp/kudprestartpolicy.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <vector>

namespace cloud_notify {
namespace stormsim {
namespace {

using KRetryStrategy::KCircuitBreakerPolicy;
using KRetryStrategy::KLoginRetryPolicy;

// What a client's one pending event is.
enum Pending : quint8
{
    PendingNone,
    PendingLoginSend,
    PendingLoginAnswer,
    PendingRetryTimer,
    PendingCdnCheck,
    PendingConnect,
    PendingConnectAnswer,
    PendingAuthAnswer,
    // UDP sessions.
    PendingSessionStart,
    PendingInitAnswer,
    PendingInitTimeout,
    PendingSessionRestart,
    PendingAuthSend,
    PendingSessionLost,
};

// How a connection attempt ends.
enum ConnectOutcome : quint8
{
    ConnectRefused,
    ConnectAccepted,
    ConnectAcceptedThenClosed,
};

// The login answer that means no answer within the request time-out.
constexpr quint16 kTimedOut = 1;
// The login service's request time-out.
constexpr qint64 kRequestTimeoutMs = 30000;
// A UDP session start: init requests, 150 s apart, and the wait between the
// session and the authentication request.
constexpr qint64 kInitIntervalMs = 150000;
constexpr int kInitTries = 3;
constexpr qint64 kSendAuthDelayMs = 1000;
// The spread of the last server packet before a silence: one heartbeat.
constexpr qint64 kHeartbeatMs = 60000;

constexpr int kIdBits = 24;
constexpr quint64 kIdMask = (quint64(1) << kIdBits) - 1;

// One client: the state of its retry controller, breaker, CDN service and
// connection, as the library keeps it, in 56 bytes.
struct Client
{
    KTcpBackoffPolicy::Window window;
    KLoginRetryPolicy::Step step;
    KCircuitBreakerPolicy::Counters breaker;
    qint32 failCount = 0;
    // Virtual second until which the login answer is valid.
    quint32 validUntilSeconds = 0;
    quint16 server = 0;
    quint16 answer = 0; // login status, or the connect outcome
    quint8 pending = PendingNone;
    quint8 online = 0;
    quint8 recheckCount = 0;
    quint8 cdnBaseSeconds = 5;
    // UDP: session restarts of the connection (never reset by a session),
    // init requests of the current start, and whether the server's session
    // parameters arrived on this connection.
    qint32 restartCount = 0;
    quint8 initTries = 0;
    quint8 serverParams = 0;
};
static_assert(sizeof(Client) <= 56, "a client stays compact");

bool within(const QList<KStormScenario::Span>& spans, qint64 ms)
{
    for (const KStormScenario::Span& span : spans) {
        if (ms >= span.fromMs && ms < span.toMs) {
            return true;
        }
    }
    return false;
}

// Requests a server took in the current second of virtual time.
struct SecondCounter
{
    qint64 second = -1;
    int count = 0;

    // True while `capacity` is not used up in the second of `ms`; counts it.
    bool take(qint64 ms, int capacity)
    {
        const qint64 s = ms / 1000;
        if (s != second) {
            second = s;
            count = 0;
        }
        if (count >= capacity) {
            return false;
        }
        ++count;
        return true;
    }
};

class Run
{
public:
    Run(const KStormScenario& scenario, KStormSimulator::Variant variant, quint32 seed)
        : m_s(scenario), m_variant(variant), m_engine(seed),
          m_seconds(int((scenario.durationMs + 999) / 1000)),
          m_loginCapacity(scenario.loginCapacityPerSecond()),
          m_connectCapacity(scenario.connectCapacityPerSecond()),
          m_baseWaitMs(quint32(scenario.tcpBaseWaitMs())),
          m_tcpMaxMs(quint32(scenario.tcpMaxIntervalMs())),
          m_loginMaxMinutes(scenario.loginMaxMinutes()), m_cdnMaxMs(scenario.cdnMaxIntervalMs()),
          m_udpMaxMs(scenario.udpMaxIntervalMs()),
          m_udpSilenceMs(qint64(scenario.udpSilenceSeconds) * 1000),
          m_clients(size_t(scenario.clients)), m_serverSeconds(size_t(scenario.pushServers))
    {
        m_series.variant = KStormSimulator::variantName(variant);
        m_series.clients = scenario.clients;
        for (QVector<qint32>* v :
             {&m_series.loginRequests, &m_series.loginAnswered, &m_series.loginRefused,
              &m_series.loginFailed, &m_series.cdnChecks, &m_series.connects,
              &m_series.connectsAccepted, &m_series.online}) {
            v->fill(0, m_seconds);
        }
        for (const KStormScenario::Span& span : scenario.pushDown) {
            m_pushOutages.push_back(span.fromMs);
        }
        std::sort(m_pushOutages.begin(), m_pushOutages.end());
    }

    KStormSeries run()
    {
        _start();
        size_t nextOutage = 0;
        while (true) {
            const qint64 next = m_queue.empty() ? m_s.durationMs : qint64(m_queue.top() >> kIdBits);
            if (nextOutage < m_pushOutages.size() && m_pushOutages[nextOutage] <= next &&
                m_pushOutages[nextOutage] < m_s.durationMs) {
                _sampleUntil(m_pushOutages[nextOutage]);
                _dropAll(m_pushOutages[nextOutage]);
                ++nextOutage;
                continue;
            }
            if (m_queue.empty()) {
                break;
            }
            const quint64 top = m_queue.top();
            m_queue.pop();
            const qint64 now = qint64(top >> kIdBits);
            _sampleUntil(now);
            ++m_series.events;
            _handle(quint32(top & kIdMask), now);
        }
        _sampleUntil(m_s.durationMs);
        return m_series;
    }

private:
    void _start()
    {
        const int servers = m_s.pushServers;
        for (size_t id = 0; id < m_clients.size(); ++id) {
            Client& c = m_clients[id];
            c.cdnBaseSeconds = quint8(KCdnRecheckPolicy::baseInterval(m_engine()) / 1000);
            c.window = KTcpBackoffPolicy::initialWindow(m_baseWaitMs);
            c.server = quint16(id % size_t(servers));
            if (m_s.startOnline) {
                // Logged in some time within the validity before the start.
                std::uniform_int_distribution<int> left(1, m_s.loginValiditySeconds);
                c.validUntilSeconds = quint32(left(m_engine));
                c.serverParams = 1;
                c.online = 1;
                ++m_online;
            } else {
                std::uniform_int_distribution<qint64> at(m_s.startFromMs, m_s.startToMs);
                _schedule(quint32(id), at(m_engine), PendingLoginSend);
            }
        }
    }

    void _schedule(quint32 id, qint64 at, Pending what)
    {
        Client& c = m_clients[id];
        if (at >= m_s.durationMs) {
            c.pending = PendingNone;
            return;
        }
        c.pending = what;
        m_queue.push((quint64(at) << kIdBits) | id);
    }

    void _sampleUntil(qint64 ms)
    {
        const int second = int(std::min<qint64>(ms / 1000, m_seconds));
        while (m_sampled < second) {
            m_series.online[m_sampled++] = m_online;
        }
    }

    int _second(qint64 ms) const { return int(std::min<qint64>(ms / 1000, m_seconds - 1)); }

    // A push outage begins: every connection is lost.
    void _dropAll(qint64 now)
    {
        for (size_t id = 0; id < m_clients.size(); ++id) {
            Client& c = m_clients[id];
            if (!c.online || c.pending != PendingNone) {
                continue;
            }
            // Whatever the client believes, no push reaches it any more.
            c.online = 0;
            --m_online;
            if (m_s.udp) {
                // Noticed only by the keep-alive, a silence after the last
                // server packet, which came within a heartbeat before.
                std::uniform_int_distribution<qint64> last(0, kHeartbeatMs);
                _schedule(quint32(id), now + m_udpSilenceMs - last(m_engine), PendingSessionLost);
                continue;
            }
            _connectionFailed(quint32(id), now);
        }
    }

    void _handle(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        switch (c.pending) {
        case PendingLoginSend:
            _loginSend(id, now);
            break;
        case PendingLoginAnswer:
            _loginAnswer(id, now);
            break;
        case PendingRetryTimer:
            // The retry time-out reaches the breaker too (half-open), while
            // the CDN check that precedes the request runs.
            KCircuitBreakerPolicy::onRecovery(c.breaker);
            _cdnCheck(id, now);
            break;
        case PendingCdnCheck:
            _cdnCheck(id, now);
            break;
        case PendingConnect:
            _connect(id, now);
            break;
        case PendingConnectAnswer:
            _connectAnswer(id, now);
            break;
        case PendingAuthAnswer:
            if (m_s.udp) {
                _udpAuthAnswer(id, now);
            } else {
                _authAnswer(id, now);
            }
            break;
        case PendingSessionStart:
            c.initTries = 0;
            _sendInit(id, now);
            break;
        case PendingInitAnswer:
            _initAnswer(id, now);
            break;
        case PendingInitTimeout:
            if (++c.initTries < kInitTries) {
                _sendInit(id, now);
            } else {
                _restartSession(id, now);
            }
            break;
        case PendingSessionRestart:
            // The restart timer moves on to the next server.
            c.server = quint16((c.server + 1) % m_s.pushServers);
            _schedule(id, now, PendingSessionStart);
            break;
        case PendingAuthSend:
            _udpAuthSend(id, now);
            break;
        case PendingSessionLost:
            _sessionLost(id, now);
            break;
        default:
            break;
        }
    }

    void _loginSend(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        const int s = _second(now);
        ++m_series.loginRequests[s];
        qint64 answerAt = now + m_s.loginLatencyMs;
        if (within(m_s.loginDown, now)) {
            if (m_s.loginDownTimesOut) {
                c.answer = kTimedOut;
                answerAt = now + kRequestTimeoutMs;
                ++m_series.loginFailed[s];
            } else {
                c.answer = quint16(m_s.loginDownStatus);
                ++(c.answer == 0 ? m_series.loginFailed : m_series.loginRefused)[s];
            }
        } else if (m_loginSecond.take(now, m_loginCapacity)) {
            c.answer = 200;
            ++m_series.loginAnswered[s];
        } else {
            c.answer = quint16(m_s.loginOverloadStatus);
            ++m_series.loginRefused[s];
        }
        _schedule(id, answerAt, PendingLoginAnswer);
    }

    void _loginAnswer(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (c.answer != kTimedOut) {
            // The retry controller hears every HTTP answer.
            if (c.answer != 200) {
                ++c.failCount;
            }
            KCircuitBreakerPolicy::recordHttpCode(c.breaker, m_s.breaker, c.answer);
        }
        if (c.answer == 200) {
            c.validUntilSeconds = quint32(now / 1000 + m_s.loginValiditySeconds);
            c.failCount = 0;
            KLoginRetryPolicy::reset(c.step);
            KCircuitBreakerPolicy::reset(c.breaker);
            if (m_s.udp) {
                // A new session connection with the default restart numbers.
                c.restartCount = 0;
                c.serverParams = 0;
                _schedule(id, now, PendingSessionStart);
                return;
            }
            // A new connection, with the smallest reconnect window.
            c.window = KTcpBackoffPolicy::initialWindow(m_baseWaitMs);
            _schedule(id, now, PendingConnect);
            return;
        }
        const int wait =
            KCircuitBreakerPolicy::isOpen(c.breaker, m_s.breaker)
                ? KCircuitBreakerPolicy::recoveryWait(c.breaker, m_s.breaker, m_engine)
                : KLoginRetryPolicy::nextWait(c.step, c.failCount, m_loginMaxMinutes, m_engine);
        _schedule(id, now + wait, PendingRetryTimer);
    }

    void _cdnCheck(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        ++m_series.cdnChecks[_second(now)];
        if (KCdnRecheckPolicy::released(m_s.brakeRateAt(now), m_engine())) {
            c.recheckCount = 0;
            _schedule(id, now, PendingLoginSend);
            return;
        }
        int count = c.recheckCount;
        const qint64 wait =
            KCdnRecheckPolicy::recheckWait(count, int(c.cdnBaseSeconds) * 1000, m_cdnMaxMs);
        c.recheckCount = quint8(count);
        _schedule(id, now + wait, PendingCdnCheck);
    }

    void _connect(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        const int server = c.server;
        // Every attempt moves on to the next connector.
        c.server = quint16((server + 1) % m_s.pushServers);
        ++m_series.connects[_second(now)];
        if (within(m_s.pushDown, now)) {
            c.answer = ConnectRefused;
        } else if (m_serverSeconds[size_t(server)].take(now, m_connectCapacity)) {
            c.answer = ConnectAccepted;
        } else {
            c.answer = m_s.pushOverload == KStormScenario::PushOverload::Refuse
                           ? ConnectRefused
                           : ConnectAcceptedThenClosed;
        }
        _schedule(id, now + m_s.connectLatencyMs, PendingConnectAnswer);
    }

    void _connectAnswer(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (c.answer == ConnectRefused) {
            _connectionFailed(id, now);
            return;
        }
        ++m_series.connectsAccepted[_second(now)];
        if (m_variant == KStormSimulator::Variant::ResetOnConnect) {
            c.window = KTcpBackoffPolicy::initialWindow(m_baseWaitMs);
        }
        if (now / 1000 >= c.validUntilSeconds) {
            // The connector list expired: a new login instead of the
            // authentication.
            _schedule(id, now, PendingCdnCheck);
            return;
        }
        _schedule(id, now + m_s.authLatencyMs, PendingAuthAnswer);
    }

    void _authAnswer(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (c.answer == ConnectAcceptedThenClosed || within(m_s.pushDown, now)) {
            _connectionFailed(id, now);
            return;
        }
        c.window = KTcpBackoffPolicy::initialWindow(m_baseWaitMs);
        c.online = 1;
        c.pending = PendingNone;
        ++m_online;
    }

    // One init request of a session start; unanswered by a server that is
    // down or beyond its capacity.
    void _sendInit(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        ++m_series.connects[_second(now)];
        if (!within(m_s.pushDown, now) &&
            m_serverSeconds[size_t(c.server)].take(now, m_connectCapacity)) {
            _schedule(id, now + m_s.connectLatencyMs, PendingInitAnswer);
        } else {
            _schedule(id, now + kInitIntervalMs, PendingInitTimeout);
        }
    }

    void _initAnswer(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        ++m_series.connectsAccepted[_second(now)];
        c.serverParams = 1;
        if (now / 1000 >= c.validUntilSeconds) {
            _udpRelogin(id, now);
            return;
        }
        _schedule(id, now + kSendAuthDelayMs, PendingAuthSend);
    }

    void _udpAuthSend(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (now / 1000 >= c.validUntilSeconds) {
            _udpRelogin(id, now);
            return;
        }
        if (within(m_s.pushDown, now)) {
            // No answer, and no packet any more: the session goes silent.
            _schedule(id, now + m_udpSilenceMs, PendingSessionLost);
            return;
        }
        _schedule(id, now + m_s.authLatencyMs, PendingAuthAnswer);
    }

    void _udpAuthAnswer(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (within(m_s.pushDown, now)) {
            _schedule(id, now + m_udpSilenceMs, PendingSessionLost);
            return;
        }
        c.online = 1;
        c.pending = PendingNone;
        ++m_online;
    }

    void _sessionLost(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (c.online) {
            c.online = 0;
            --m_online;
        }
        if (now / 1000 >= c.validUntilSeconds) {
            // The channel starts over with a new login, dropping the
            // connection and its restart timer.
            _udpRelogin(id, now);
            return;
        }
        _restartSession(id, now);
    }

    // The restart wait of the connection, then a session on the next server.
    void _restartSession(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (c.restartCount < std::numeric_limits<qint32>::max()) {
            ++c.restartCount;
        }
        const qint64 strategy =
            c.serverParams ? m_s.udpRestartStrategy : KUdpRestartPolicy::DefaultStrategy;
        const qint64 factorMs = c.serverParams ? qint64(m_s.udpRestartFactorSeconds) * 1000
                                               : KUdpRestartPolicy::DefaultFactorMs;
        const int wait =
            KUdpRestartPolicy::sessionRestartWait(strategy, factorMs, c.restartCount, m_udpMaxMs);
        _schedule(id, now + wait, PendingSessionRestart);
    }

    // The channel's restart: a login request at once (no failure is counted
    // since the last usable answer).
    void _udpRelogin(quint32 id, qint64 now) { _schedule(id, now, PendingLoginSend); }

    // A failed or lost connection: a new login when the connector list has
    // expired (through the CDN check), else the reconnect wait.
    void _connectionFailed(quint32 id, qint64 now)
    {
        Client& c = m_clients[id];
        if (now / 1000 >= c.validUntilSeconds) {
            _schedule(id, now, PendingCdnCheck);
            return;
        }
        const quint32 wait = KTcpBackoffPolicy::nextWait(c.window, m_tcpMaxMs, m_engine);
        _schedule(id, now + qint64(wait), PendingConnect);
    }

    const KStormScenario& m_s;
    const KStormSimulator::Variant m_variant;
    std::mt19937 m_engine;
    const int m_seconds;
    const int m_loginCapacity;
    const int m_connectCapacity;
    const quint32 m_baseWaitMs;
    const quint32 m_tcpMaxMs;
    const int m_loginMaxMinutes;
    const qint64 m_cdnMaxMs;
    const qint64 m_udpMaxMs;
    const qint64 m_udpSilenceMs;
    std::vector<Client> m_clients;
    std::vector<SecondCounter> m_serverSeconds;
    SecondCounter m_loginSecond;
    std::vector<qint64> m_pushOutages;
    std::priority_queue<quint64, std::vector<quint64>, std::greater<quint64>> m_queue;
    KStormSeries m_series;
    int m_online = 0;
    int m_sampled = 0;
};

} // namespace

KStormSimulator::KStormSimulator(const KStormScenario& scenario) : m_scenario(scenario) {}

KStormSeries KStormSimulator::run(Variant variant, quint32 seed) const
{
    Run run(m_scenario, variant, seed);
    return run.run();
}

QString KStormSimulator::variantName(Variant variant)
{
    return variant == Variant::ResetOnConnect ? QStringLiteral("connect-reset")
                                              : QStringLiteral("auth-reset");
}

} // namespace stormsim
} // namespace cloud_notify
