// SPDX-License-Identifier: Apache-2.0
// The body of a 200 answer of the login service, handled as the service
// handles it: with channel security off and on, each by a service that lives
// as long as the process (as a channel's does) and meets every input as the
// answer to a new request.
//
// What the service keeps must be what the body says: the connectors whose
// "Addr" is a host, one colon and a decimal port from 1 to 65535 (every other
// entry skipped, the order kept), and with channel security the token and
// the cipher parameters (without "EncryptInfo" the earlier ones stay, marked
// invalid). The answer counts (finished(true, 0), the failures reset) exactly
// when it has a connector and a positive "Timeout", and expires that many
// seconds after it was handled; otherwise it is one failure more. The same body
// handled again gives the same answer.

#include "kloginservicefuzzaccess.h"

#include "fuzz/isolatedhost.h"

#include "discovery/connectionhost.h"
#include "discovery/hostitem.h"
#include "discovery/kloginservice.h"
#include "discovery/kretrycontroller.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

using cloud_notify::ConnectionHost;
using cloud_notify::HostItem;
using cloud_notify::KLoginService;
using cloud_notify::KLoginServiceFuzzAccess;
using cloud_notify::fuzz::check;

namespace {

// "Addr" as the service must read it.
bool readAddr(const QString& addr, QString& ip, quint16& port)
{
    const int colon = addr.indexOf(QLatin1Char(':'));
    if (colon < 0 || addr.indexOf(QLatin1Char(':'), colon + 1) >= 0 || colon + 1 == addr.size()) {
        return false;
    }
    uint value = 0;
    for (int i = colon + 1; i < addr.size(); ++i) {
        const ushort c = addr.at(i).unicode();
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > 65535) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    ip = addr.left(colon);
    port = quint16(value);
    return true;
}

QList<HostItem> expectedConnectors(const QJsonObject& answer)
{
    QList<HostItem> items;
    const QJsonArray connectors = answer.value(QStringLiteral("Connectors")).toArray();
    for (const QJsonValue& value : connectors) {
        const QJsonObject connector = value.toObject();
        if (connector.isEmpty()) {
            continue;
        }
        HostItem item;
        if (!readAddr(connector.value(QStringLiteral("Addr")).toString(), item.ip, item.port)) {
            continue;
        }
        item.weight = connector.value(QStringLiteral("Weight")).toInt(0);
        item.protocol = connector.value(QStringLiteral("Protocol")).toString();
        items.append(item);
    }
    return items;
}

bool sameItems(const QList<HostItem>& a, const QList<HostItem>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).weight != b.at(i).weight || a.at(i).ip != b.at(i).ip ||
            a.at(i).port != b.at(i).port || a.at(i).protocol != b.at(i).protocol) {
            return false;
        }
    }
    return true;
}

bool sameHost(const ConnectionHost& a, const ConnectionHost& b)
{
    return sameItems(a.connectors, b.connectors) && a.token == b.token &&
           a.expireTime == b.expireTime && a.algorithmType == b.algorithmType && a.key == b.key &&
           a.iv == b.iv;
}

void checkHostItems(const ConnectionHost& host)
{
    for (int i = 0; i < host.connectors.size(); ++i) {
        const HostItem& item = host.connectors.at(i);
        check(item.port >= 1, "a kept connector has port 0");
        check(!item.ip.contains(QLatin1Char(':')), "a kept connector's host has a colon");
        QString ip = QStringLiteral("untouched");
        quint16 port = 7;
        const bool usable = host.getHostItem(i, ip, port);
        check(ip == item.ip && port == item.port, "getHostItem() gives another entry");
        check(usable == !item.ip.isEmpty(), "getHostItem() misjudges an entry");
    }
    QString ip = QStringLiteral("untouched");
    quint16 port = 7;
    check(!host.getHostItem(host.connectors.size(), ip, port) && ip == QLatin1String("untouched") &&
              port == 7,
          "getHostItem() past the end");
    check(!host.getHostItem(-1, ip, port) && ip == QLatin1String("untouched") && port == 7,
          "getHostItem() before the start");
}

KLoginService& service(bool channelSecurity)
{
    static KLoginService* const services[] = {new KLoginService(nullptr, true, false),
                                              new KLoginService(nullptr, true, true)};
    return *services[channelSecurity ? 1 : 0];
}

void runAnswer(const QByteArray& body, bool channelSecurity)
{
    KLoginService& service = ::service(channelSecurity);
    int successes = 0;
    const QMetaObject::Connection connection =
        QObject::connect(&service, &KLoginService::finished, [&successes](bool success, int code) {
            check(success && code == 0, "an answer finished with a failure");
            ++successes;
        });

    const ConnectionHost earlier = KLoginServiceFuzzAccess::host(service);
    const int earlierFailures = service.failTimes();
    KLoginServiceFuzzAccess::newRequest(service);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    KLoginServiceFuzzAccess::answer(service, body);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const ConnectionHost& host = KLoginServiceFuzzAccess::host(service);
    checkHostItems(host);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    const bool isObject = error.error == QJsonParseError::NoError && document.isObject();
    const QJsonObject answer = document.object();
    const QList<HostItem> expected = isObject ? expectedConnectors(answer) : QList<HostItem>();
    check(sameItems(host.connectors, expected), "kept connectors differ from the body's");

    const int timeout = answer.value(QStringLiteral("Timeout")).toInt(0);
    const bool usable = isObject && !expected.isEmpty() && timeout > 0;
    check(successes == (usable ? 1 : 0), "finished() does not match the answer");
    check(service.failTimes() == (usable ? 0 : earlierFailures + 1),
          "failure count does not match the answer");

    if (usable) {
        // Set between the two clock readings (quint32 arithmetic, as kept).
        const quint32 earliest = quint32(before + timeout);
        check(host.expireTime - earliest <= quint32(after - before), "wrong expiry time");
    } else {
        check(host.expireTime == 0, "a refused answer has an expiry time");
    }

    const QJsonObject encryptInfo = answer.value(QStringLiteral("EncryptInfo")).toObject();
    const bool encrypted = usable && channelSecurity && !encryptInfo.isEmpty();
    check(service.isEncryptInfoValid() == encrypted, "cipher parameters validity is wrong");
    check(host.token == (usable && channelSecurity
                             ? answer.value(QStringLiteral("Token")).toString()
                             : QString()),
          "wrong token");
    if (encrypted) {
        check(host.algorithmType == encryptInfo.value(QStringLiteral("AlgorithmType")).toInt(0) &&
                  host.key == encryptInfo.value(QStringLiteral("Key")).toString() &&
                  host.iv == encryptInfo.value(QStringLiteral("Iv")).toString(),
              "wrong cipher parameters");
    } else {
        check(host.algorithmType == earlier.algorithmType && host.key == earlier.key &&
                  host.iv == earlier.iv,
              "cipher parameters changed without EncryptInfo");
    }
    if (!channelSecurity) {
        check(host.algorithmType == 0 && host.key.isEmpty() && host.iv.isEmpty(),
              "cipher parameters without channel security");
    }

    // What the getters hand out is what is kept, while it is valid (an answer
    // may expire between two calls, never become valid again).
    ConnectionHost copy;
    if (service.getHost(copy)) {
        check(usable && sameHost(copy, host), "getHost() differs");
    } else {
        check(!service.isValid(), "getHost() refuses a valid answer");
    }
    int algorithmType = -1;
    QString key;
    QString iv;
    if (service.getEncryptInfo(algorithmType, key, iv)) {
        check(usable && algorithmType == host.algorithmType && key == host.key && iv == host.iv,
              "getEncryptInfo() differs");
    } else {
        check(!service.isValid(), "getEncryptInfo() refuses a valid answer");
    }
    check(service.token() == host.token, "token() differs");

    // The same body again: the same answer (up to the time it was handled).
    const ConnectionHost first = host;
    KLoginServiceFuzzAccess::newRequest(service);
    KLoginServiceFuzzAccess::answer(service, body);
    ConnectionHost second = KLoginServiceFuzzAccess::host(service);
    check(second.expireTime - first.expireTime <=
              quint32(QDateTime::currentSecsSinceEpoch() - before),
          "the second expiry time is off");
    second.expireTime = first.expireTime;
    check(sameHost(first, second), "the same body gave another answer");
    check(service.isEncryptInfoValid() == encrypted, "the same body gave another validity");
    check(successes == (usable ? 2 : 0), "the same body finished otherwise");
    QObject::disconnect(connection);

    // What the input left is given up before the next one: an answer without a
    // body drops the kept connectors and token, and the retry it starts stops
    // (as the next cycle's request() stops it). Otherwise the memory one input
    // keeps would count as growth of the next, and the fuzzer would look for a
    // leak after most inputs.
    KLoginServiceFuzzAccess::answer(service, QByteArray());
    if (cloud_notify::KRetryStrategy::KRetryController* retry = service.retryController()) {
        retry->stopRetry();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    const QByteArray body = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(body));
    runAnswer(body, false);
    runAnswer(body, true);
    cloud_notify::fuzz::runPostedEvents();
    return 0;
}
