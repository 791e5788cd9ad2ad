// SPDX-License-Identifier: Apache-2.0
// The CDN's login parameters document ("login_params_udp.json" and
// "login_params_tcp.json"), downloaded by KCdnService::check() through a
// network manager whose replies answer with the input.
//
// Each check ends in exactly one of two ways: the login request may go
// (cdnFinished()) or the re-check timer waits. A body that is no JSON object,
// or an empty one, lets the login go; otherwise "login_retry_rate" decides: 0
// or less waits, 100 or more lets the login go, anything between is drawn.
// A wait is a Fibonacci step of the base interval, or the base interval again
// after a cap; it is always a usable timer interval. Every reply is let go.
// The same body is checked twice, by one service.

#include "common/config.h"
#include "fakenetwork.h"

#include "fuzz/isolatedhost.h"

#include "discovery/kcdnservice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

using cloud_notify::KCdnService;
using cloud_notify::fuzz::check;
using cloud_notify::fuzz::FakeNetworkManager;

namespace {

void runChecks(const QByteArray& body, bool isTcp)
{
    FakeNetworkManager& network = cloud_notify::fuzz::sharedNetworkManager();
    network.setBody(body);
    network.clearReplies();

    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.object();
    const bool readable = document.isObject() && !object.isEmpty();
    const int rate = object.value(QStringLiteral("login_retry_rate")).toInt(0);

    KCdnService service;
    service.setNetworkAccessManager(&network);
    service.setTcp(isTcp);
    int released = 0;
    QObject::connect(&service, &KCdnService::cdnFinished, [&released] { ++released; });
    const QList<QTimer*> timers =
        service.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    check(timers.size() == 1, "the service has not one timer");
    QTimer* recheckTimer = timers.first();

    for (int round = 1; round <= 2; ++round) {
        const int releasedBefore = released;
        const int recheckBefore = service.recheckCount();
        service.check();
        check(network.replies().size() == round, "check() did not make one request");
        check(service.checkCount() == round, "checkCount() is off");
        auto reply = network.replies().last();
        const QString path = reply->url().path();
        check(path == (isTcp ? QLatin1String("/params/login_params_tcp.json")
                             : QLatin1String("/params/login_params_udp.json")),
              "wrong document");
        reply->respond();
        cloud_notify::fuzz::runPostedEvents();
        check(reply.isNull(), "the reply is kept");

        const bool wentOn = released == releasedBefore + 1;
        check(wentOn || released == releasedBefore, "cdnFinished() more than once");
        if (!readable || rate >= 100) {
            check(wentOn, "the login did not go");
        } else if (rate <= 0) {
            check(!wentOn, "the login went without a chance");
        }
        if (wentOn) {
            check(service.recheckCount() == 0, "the re-check count stays after a release");
            continue;
        }
        const int n = service.recheckCount();
        check(n == recheckBefore + 1 || n == 0, "the re-check count is off");
        check(recheckTimer->isActive() && recheckTimer->isSingleShot(),
              "the re-check timer does not run");
        const qint64 base = service.baseInterval();
        const qint64 interval = recheckTimer->interval();
        check(interval > 0, "the re-check wait is not a timer interval");
        check(interval == base ||
                  (n == recheckBefore + 1 &&
                   quint64(interval) == quint64(cloud_notify::fibonacci(n)) * quint64(base)),
              "the re-check wait is no Fibonacci step");
        recheckTimer->stop();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cloud_notify::fuzz::setUpHost();
    const QByteArray body = cloud_notify::fuzz::inputBytes(data, size);
    const cloud_notify::fuzz::LeakAllowance qtJsonLeaks(
        cloud_notify::fuzz::mayRepeatJsonKeys(body));
    runChecks(body, false);
    runChecks(body, true);
    return 0;
}
