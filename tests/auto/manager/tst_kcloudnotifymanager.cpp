// SPDX-License-Identifier: Apache-2.0
#include "eventcapture.h"
#include "fakepushserver.h"
#include "hostreceiver.h"
#include "kchannelhealthstatureporttestaccess.h"
#include "kcloudnotifymanagertestaccess.h"
#include "kcloudnotifytestaccess.h"
#include "kconnectiontestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "channel/kcloudnotifybase.h"
#include "common/config.h"
#include "manager/businessnotify.h"
#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "manager/kcloudnotifymanager.h"
#include "manager/kcloudnotifymanagerprivate.h"
#include "protocol/frameformat.h"
#include "protocol/messagetypes.h"
#include "report/kcloudpushreportsettings.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"
#include "udp/kudpnotify.h"

#include "host/featsw.h"
#include "host/kaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"
#include "host/kplugininfocollector.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaType>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>

using cloud_notify::BusinessNotify;
using cloud_notify::KChannelHealthStatuReport;
using cloud_notify::KChannelHealthStatuReportTestAccess;
using cloud_notify::KCloudNotify;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KCloudNotifyManager;
using cloud_notify::KCloudNotifyManagerPrivate;
using cloud_notify::KCloudNotifyManagerTestAccess;
using cloud_notify::KCloudNotifyTestAccess;
using cloud_notify::KConnectionTestAccess;
using cloud_notify::LoginInfo;
using cloud_notify::protocol::ChannelStatus;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::EventCapture;
using cloud_notify::test::FakePushServer;
using cloud_notify::test::HostReceiver;
using cloud_notify::test::LogCapture;
using cloud_notify::test::writeSetting;

namespace {

// Upper limit in milliseconds for one wait. The QTRY macros return as soon as their condition
// holds, so a larger value slows down failing runs only.
constexpr int kWait = 5000;

// Lets a test decide whether the host is on an intranet, which is one of the three conditions of
// the transport choice. The application gets its address in initTestCase(), so it must stay alive
// until cleanupTestCase() has restored the default services.
class FakeDomainMgr : public KDomainMgr
{
public:
    bool intranet = false;
    bool isIntranet() const override { return intranet; }
};

// Builds the login data from the user id: "u1" gives the sid "sid-u1". The default user type "1"
// is not privileged and so leads to TCP; a test that wants UDP passes "10".
LoginInfo loginInfo(const QString& userId, const QString& userType = QStringLiteral("1"))
{
    LoginInfo info;
    info.sid = QStringLiteral("sid-") + userId;
    info.deviceId = QStringLiteral("device-1");
    info.clientVersion = QStringLiteral("1.0");
    info.userId = userId;
    info.userType = userType;
    return info;
}

// Has to run before login(), because the server list is read when a channel is made.
void pointServerListAt(quint16 port)
{
    writeSetting(QStringLiteral("vevavivodova/key_/CldntfyServerList"),
                 QStringLiteral("127.0.0.1:%1").arg(port));
}

// A port nobody listens on: a connection attempt to it fails.
quint16 closedPort()
{
    // Listening on port 0 lets the system pick a free port. The probe closes when it goes out of
    // scope, so the returned number has no listener behind it. 0 means that no port could be had.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

// Remote report parameters under which every finished attempt is posted: the
// health reports made from now on sample successful attempts with certainty
// too.
void postEveryAttempt()
{
    // The probabilities are in thousandths: 1000 is certainty and shows up as "1.00" in the
    // report_probability field of a posted event.
    const QVariantMap node{{QStringLiteral("connection_failed_probability"), 1000},
                           {QStringLiteral("connection_success_probability"), 1000}};
    KFpccomb::getInstance()->setData(cloud_notify::KCloudPushReportSettings::FpcItem,
                                     KFpccombData::fromVariantList({node}));
}

// Fills both the header and the data, so that tests of sharing and routing can check the two
// separately.
MessageItem makeItem(const QByteArray& data)
{
    MessageItem item;
    item.header.insert(QByteArrayLiteral("event_type"), QByteArrayLiteral("file_create"));
    item.data = data;
    return item;
}

// The interface is no QObject, so qobject_cast cannot start from it. The dynamic_cast goes
// sideways through the real object and gives null if that has no QObject base.
QObject* asObject(IBusinessNotify* notify)
{
    return dynamic_cast<QObject*>(notify);
}

// The vtable slot of a virtual member function, from the Itanium C++ ABI
// representation of a pointer to it (1 + byte offset into the vtable).
template <typename Method> int vtableSlot(Method method)
{
    // Such a pointer is two words, the function part and the adjustment of this. Where the size
    // differs, the build stops here instead of yielding wrong slot numbers.
    static_assert(sizeof(Method) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
    std::ptrdiff_t raw = 0;
    std::memcpy(&raw, &method, sizeof(raw));
    // A set low bit marks a virtual function. With 8-byte pointers the fourth function lies at
    // offset 24 and is stored as 25, so (25 - 1) / 8 gives slot 3. A function that is not virtual
    // gives -1, which matches no expected slot.
    return (raw & 1) ? int((raw - 1) / std::ptrdiff_t(sizeof(void*))) : -1;
}

// Hosts never destroy the objects behind the interfaces, and the layout has
// no destructor slots.
static_assert(std::is_polymorphic_v<ICloudNotifyManager>);
// A virtual destructor would take vtable entries of its own and move the functions declared after
// it, which would break hosts that are already built.
static_assert(!std::has_virtual_destructor_v<ICloudNotifyManager>);
// With no accessible destructor, a delete through the interface pointer does not compile. A host
// gives a notifier back through freeBusinessNotify() instead.
static_assert(!std::is_destructible_v<ICloudNotifyManager>);
static_assert(std::is_polymorphic_v<IBusinessNotify>);
static_assert(!std::has_virtual_destructor_v<IBusinessNotify>);
static_assert(!std::is_destructible_v<IBusinessNotify>);

} // namespace

// One loopback server serves the whole run, while init() makes a new manager for each test
// function and each data row, and cleanup() destroys it and waits for its connections to close.
// Most steps go through the host interface; the TestAccess classes reach inside where a timer or a
// slot has to be driven by hand. That something did not happen is checked after a fence, a later
// frame that has demonstrably been handled, rather than after a fixed delay.
class TestKCloudNotifyManager : public QObject
{
    Q_OBJECT

private:
    // Asks the current manager on each call, because some tests replace m_manager. Do not keep the
    // result across m_manager.reset().
    KCloudNotifyManagerPrivate* d() const { return KCloudNotifyManagerTestAccess::d(*m_manager); }
    // Returns the interface type, so that calls in the tests take the same virtual path as those
    // of a host.
    ICloudNotifyManager* manager() const { return m_manager.get(); }

    // The host's connections, direct: the slots run inside the emission.
    void connectHost(ICloudNotifyManager* manager, HostReceiver* receiver)
    {
        // A QVERIFY that fails inside a helper leaves just the helper. The test is recorded as
        // failed but goes on with its next statement.
        QVERIFY(receiver->listenTo(manager, Qt::DirectConnection));
    }

    // Direct as well, so a hook set on the receiver runs while the notifier is still emitting. The
    // tests that free a notifier or log out from inside a signal depend on this.
    void connectNotifier(IBusinessNotify* notify, HostReceiver* receiver)
    {
        QVERIFY(receiver->listenTo(notify, Qt::DirectConnection));
    }

    // Logs in and waits until the loopback server has authenticated the
    // channel.
    void loginAndAuthenticate(const LoginInfo& info = loginInfo(QStringLiteral("u1")))
    {
        // The server is shared by all tests, so its count is taken before login() and compared
        // afterwards; authentications of earlier tests do not count.
        const int before = m_server.authCount();
        manager()->login(info);
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
        QVERIFY(m_server.authCount() > before);
    }

    // Pushes a fence frame and waits for it, so that everything pushed
    // before it has been handled by the channel and the manager.
    void fence(IBusinessNotify* fenceNotify)
    {
        // Relies on frames of one connection being handled in the order they were pushed. The
        // caller must have connected m_fenceReceiver to the notifier first, and the notifier's
        // type should be one the test does not use otherwise.
        const int before = m_fenceReceiver.messages.size();
        m_server.push(fenceNotify->businessType(), cloud_notify::protocol::nextMsgId(),
                      QByteArrayLiteral("fence"));
        QTRY_COMPARE_WITH_TIMEOUT(m_fenceReceiver.messages.size(), before + 1, kWait);
    }

    // Sends a frame upstream through the notifier and waits until the server
    // has it, so that everything sent before it has been handled.
    void upstreamFence(IBusinessNotify* notify)
    {
        // The same idea in the other direction: frames leave in the order of the send() calls, so
        // once this id is at the server, earlier requests are there too.
        const quint64 id = notify->send(notify->businessType(), QByteArrayLiteral("fence"), true);
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(id), kWait);
    }

    bool serverHasId(quint64 id) const
    {
        for (const cloud_notify::protocol::Message& frame : m_server.frames()) {
            // The channel acknowledges a push with a frame of type 0x1C00 that carries the id of
            // the push. Without the exclusion, such an acknowledgement would pass for a request
            // sent under the same id.
            if (frame.m_header.m_msgId == id && frame.m_header.m_type != 0x1C00) {
                return true;
            }
        }
        return false;
    }

    // The manager takes the frame format from channel security, once per
    // process; the server speaks the same.
    FakePushServer m_server{
        cloud_notify::protocol::frameFormatFor(cloud_notify::channelSecurityEnabled())};
    // Connections of the server that have closed since the start.
    int m_clientsGone = 0;
    // Held by pointer because init() makes a new one each time and some tests destroy it midway to
    // see what goes with it.
    std::unique_ptr<KCloudNotifyManager> m_manager;
    HostReceiver m_host;
    // Kept apart from m_host so that fence frames do not show up in the message counts a test
    // checks.
    HostReceiver m_fenceReceiver;
    FakeDomainMgr m_domainMgr;

public slots:
    // Where a notifier's signal was emitted (not a test function).
    void recordThread()
    {
        // Null except while channelHandlerOnAnotherThread() runs. The connection must be direct,
        // as otherwise the current thread would be the receiver's and not the one that emitted.
        if (m_recordedThread) {
            *m_recordedThread = QThread::currentThread();
        }
    }

private slots:
    void initTestCase()
    {
        // Must come before the server list is written, since the port is known only once the
        // server listens.
        QVERIFY(m_server.listen());
        connect(&m_server, &FakePushServer::clientDisconnected, this, [this] { ++m_clientsGone; });
        pointServerListAt(m_server.port());
        // With every feature off, the user type alone decides whether an account is privileged:
        // "10" is and "1" is not. The features of the machine then cannot change the transport
        // choice.
        featsw::setResolver([](const char*) { return false; });
        KCoreApplication::current()->setDomainMgr(&m_domainMgr);
    }

    void cleanupTestCase()
    {
        // An empty function removes the resolver set in initTestCase().
        featsw::setResolver({});
        // Takes the address of m_domainMgr back from the application before the test object and
        // its members are destroyed.
        KCoreApplication::current()->restoreDefaultServices();
    }

    void init()
    {
        m_manager = std::make_unique<KCloudNotifyManager>();
        m_host.clear();
        // Hooks capture local variables of a test by reference. One left behind by a test that
        // failed early would write to variables that no longer exist.
        m_host.onMessageHook = nullptr;
        m_host.onStatusHook = nullptr;
        m_fenceReceiver.clear();
        // Connected before any login, so that the first status changes of a channel are recorded
        // too.
        connectHost(manager(), &m_host);
        // Undoes what a previous data row set: healthAttemptOutcomes() makes the server refuse or
        // stay silent.
        m_server.answerAuthentication(QByteArrayLiteral("OK"));
        m_domainMgr.intranet = false;
    }

    void cleanup()
    {
        // The manager goes first, since destroying it is what closes the connection the wait below
        // counts.
        m_manager.reset();
        // Released channels are deleted through deferred deletion, and processEvents() does not
        // deliver that when no event loop is running. Sent explicitly, it also closes the sockets
        // of channels that a test has logged out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        writeSetting(QStringLiteral("vevavivodova/key_/udpBiz"), QVariant());
        // Some tests point the list at a closed port; the next test must find the loopback server
        // again.
        pointServerListAt(m_server.port());
        // Every connection of this test has been read to its end (an
        // acknowledgement may still be on its way) before the frames go.
        QTRY_COMPARE_WITH_TIMEOUT(m_clientsGone, m_server.connectionCount(), kWait);
        // Cleared last, after the connections have ended, so that no late acknowledgement is left
        // for framesOfType() in the next test.
        m_server.clearFrames();
    }

    // --- the export and the manager before login ---------------------------------

    void exportGivesOneManager()
    {
        // This is the process-wide manager, a different object from m_manager. The test does not
        // log it in, which is why its status and channel type are still 0 below.
        ICloudNotifyManager* first = CloudNotifyManagerInstance();
        ICloudNotifyManager* second = CloudNotifyManagerInstance();
        QVERIFY(first);
        QCOMPARE(first, second);
        // Asking for the manager is also what enters the module's name in the host's plug-in list.
        QVERIFY(KPluginInfoCollector::collectedModules().contains(QStringLiteral("vevavivodova")));

        QObject* object = dynamic_cast<QObject*>(first);
        QVERIFY(object);
        QVERIFY(object->inherits("cloud_notify::KCloudNotifyManager"));
        QCOMPARE(object->thread(), QThread::currentThread());
        QCOMPARE(first->interfaceVersion(), 2);
        QCOMPARE(first->status(), 0);
        QCOMPARE(first->channelType(), 0);
        QCOMPARE(first->channelName(), QString());

        // The host's entry point is resolvable under its plain name.
        CloudNotifyManagerInstanceFunction function = &CloudNotifyManagerInstance;
        // The assignment compiles only while the exported function has the type that hosts use for
        // the address they resolve by name.
        QCOMPARE(function(), first);
    }

    void interfaceSlotOrder()
    {
        // A host built against an earlier header calls the operations by
        // these slots.
        QCOMPARE(vtableSlot(&ICloudNotifyManager::interfaceVersion), 0);
        // With 8-byte pointers, slot 1 lies at byte 8 and its member pointer holds 9. Putting a
        // function in between would shift all the following ones, and a host built earlier would
        // then call the wrong operation without any error.
        QCOMPARE(vtableSlot(&ICloudNotifyManager::connectSignal), 1);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::disconnectReceiver), 2);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::login), 3);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::logout), 4);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::createBusinessNotify), 5);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::freeBusinessNotify), 6);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::status), 7);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::stopHealthReport), 8);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::channelType), 9);
        QCOMPARE(vtableSlot(&ICloudNotifyManager::channelName), 10);

        // The notifier interface has its own vtable, so the count starts at 0 again.
        QCOMPARE(vtableSlot(&IBusinessNotify::connectSignal), 0);
        QCOMPARE(vtableSlot(&IBusinessNotify::disconnectReceiver), 1);
        QCOMPARE(vtableSlot(&IBusinessNotify::send), 2);
        QCOMPARE(vtableSlot(&IBusinessNotify::businessType), 3);
        QCOMPARE(vtableSlot(&IBusinessNotify::finishWithId), 4);

        // The objects behind the interfaces answer through those slots.
        ICloudNotifyManager* iface = manager();
        QCOMPARE(iface->interfaceVersion(), 2);
        // Reaches the notifier through createBusinessNotify() and asks it for its type, so a slot
        // mix-up in either interface would show as a wrong result or a crash.
        IBusinessNotify* notify = iface->createBusinessNotify(12);
        QCOMPARE(notify->businessType(), 12u);
    }

    void freshManagerDefaults()
    {
        QCOMPARE(manager()->interfaceVersion(), 2);
        // 0 means that there is no channel at all. A channel that exists but is not connected
        // gives 1.
        QCOMPARE(manager()->status(), 0);
        QCOMPARE(manager()->channelType(), 0);
        QVERIFY(manager()->channelName().isEmpty());
        QVERIFY(d()->channel().isNull());
        QCOMPARE(d()->loginInfo().relateOtherCompany, false);
        QVERIFY(d()->loginInfo().userId.isEmpty());
    }

    void metatypesRegistered_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("ErrorInfo") << QByteArray("cloud_notify::protocol::ErrorInfo");
        QTest::newRow("MessageItem") << QByteArray("cloud_notify::protocol::MessageItem");
        // This one is registered without a namespace, and the lookup goes by the exact text.
        QTest::newRow("EncryptErrorInfo") << QByteArray("EncryptErrorInfo");
        // sigReportDcData can be queue-connected before the first login.
        QTest::newRow("sigReportDcData fields") << QByteArray("QMap<QString,QString>");
    }

    void metatypesRegistered()
    {
        QFETCH(QByteArray, name);
        // A queued connection finds its argument types by name at run time, so a missing
        // registration would show up only when a host connects across threads.
        QVERIFY2(cloud_notify::metaTypeIdByName(name.constData()) != QMetaType::UnknownType,
                 name.constData());
    }

    void requestSignalsNameTheNotifierBySerial()
    {
        // Requests queued from other threads carry the notifier's serial, a
        // value type: no notifier pointer has to cross threads.
        const QMetaObject& meta = KCloudNotifyManagerPrivate::staticMetaObject;
        // The lookup compares the normalised text of the signature, so the alias used in the
        // declaration counts: the serial comes first as quint64 and the request id second as
        // qulonglong.
        QVERIFY(meta.indexOfSignal("sigSend(quint64,qulonglong,uint,QByteArray,bool)") >= 0);
        QVERIFY(meta.indexOfSignal("sigFinishWithId(quint64,qulonglong)") >= 0);
    }

    // --- the signatures a host connects by ------------------------------------------

    void signalSpellings_data()
    {
        // The row says which object owns the signal, gives the two strings as a host would write
        // them, and tells whether the connection must come about.
        QTest::addColumn<bool>("onNotifier");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<bool>("connects");

        QTest::newRow("manager sigError")
            << false << QByteArray(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)))
            << QByteArray(SLOT(onError(cloud_notify::protocol::ErrorInfo))) << true;
        QTest::newRow("manager sigStatusChanged")
            << false << QByteArray(SIGNAL(sigStatusChanged(int)))
            << QByteArray(SLOT(onStatusChanged(int))) << true;
        QTest::newRow("manager sigReportDcData")
            << false << QByteArray(SIGNAL(sigReportDcData(QString, QMap<QString, QString>)))
            << QByteArray(SLOT(onReportDcData(QString, QMap<QString, QString>))) << true;
        // Qt drops const and the reference when it normalises a signature, so this spelling meets
        // the one declared with plain values.
        QTest::newRow("manager sigReportDcData const ref")
            << false
            << QByteArray(SIGNAL(sigReportDcData(const QString&, const QMap<QString, QString>&)))
            << QByteArray(SLOT(onReportDcData(QString, QMap<QString, QString>))) << true;
        QTest::newRow("notifier sigMessageReceived")
            << true << QByteArray(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)))
            << QByteArray(SLOT(onMessageReceived(cloud_notify::protocol::MessageItem))) << true;
        QTest::newRow("notifier sigError")
            << true << QByteArray(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)))
            << QByteArray(SLOT(onError(cloud_notify::protocol::ErrorInfo))) << true;
        QTest::newRow("notifier sigDataResp")
            << true
            << QByteArray(SIGNAL(sigDataResp(qulonglong, cloud_notify::protocol::MessageItem)))
            << QByteArray(SLOT(onDataResp(qulonglong, cloud_notify::protocol::MessageItem)))
            << true;
        // Qt resolves the alias to the same type, so this host spelling works too.
        QTest::newRow("notifier sigDataResp quint64")
            << true << QByteArray(SIGNAL(sigDataResp(quint64, cloud_notify::protocol::MessageItem)))
            << QByteArray(SLOT(onDataResp(qulonglong, cloud_notify::protocol::MessageItem)))
            << true;
        // Other spellings name other signals.
        QTest::newRow("notifier unqualified MessageItem")
            << true << QByteArray(SIGNAL(sigMessageReceived(MessageItem)))
            << QByteArray(SLOT(onMessageReceived(cloud_notify::protocol::MessageItem))) << false;
        // Messages go out through the notifier of their type, so the manager offers no signal for
        // them and the connection must be refused.
        QTest::newRow("manager has no sigMessageReceived")
            << false << QByteArray(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)))
            << QByteArray(SLOT(onMessageReceived(cloud_notify::protocol::MessageItem))) << false;
    }

    void signalSpellings()
    {
        QFETCH(bool, onNotifier);
        QFETCH(QByteArray, signal);
        QFETCH(QByteArray, slot);
        QFETCH(bool, connects);

        HostReceiver receiver;
        if (!connects) {
            // Qt warns when a connection cannot be made. Announcing the warning beforehand keeps
            // the output quiet and also makes the test fail if the warning does not come.
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^QObject::connect")));
        }
        bool made = false;
        if (onNotifier) {
            IBusinessNotify* notify = manager()->createBusinessNotify(7);
            made = notify->connectSignal(signal.constData(), &receiver, slot.constData(),
                                         Qt::AutoConnection);
            if (made) {
                // A null slot removes all connections between this notifier and the receiver. The
                // second call finds nothing left and answers false.
                QVERIFY(notify->disconnectReceiver(&receiver, nullptr));
                QVERIFY(!notify->disconnectReceiver(&receiver, nullptr));
            }
        } else {
            made = manager()->connectSignal(signal.constData(), &receiver, slot.constData(),
                                            Qt::AutoConnection);
            if (made) {
                // Here the connection is removed by the name of its slot; the repeated call shows
                // again that false means nothing was connected.
                QVERIFY(manager()->disconnectReceiver(&receiver, slot.constData()));
                QVERIFY(!manager()->disconnectReceiver(&receiver, slot.constData()));
            }
        }
        // Compared at the end so that one check serves the rows that connect as well as those that
        // must not.
        QCOMPARE(made, connects);
    }

    void declaredSignatures()
    {
        // The signatures as declared, in declaration order: what a host's
        // SIGNAL() strings are looked up against.
        const QList<QByteArray> managerSignals = {
            "sigError(cloud_notify::protocol::ErrorInfo)",
            "sigStatusChanged(int)",
            "sigReportDcData(QString,QMap<QString,QString>)",
        };
        const QList<QByteArray> notifierSignals = {
            "sigMessageReceived(cloud_notify::protocol::MessageItem)",
            "sigError(cloud_notify::protocol::ErrorInfo)",
            "sigDataResp(qulonglong,cloud_notify::protocol::MessageItem)",
        };
        // Starts at methodOffset() to leave out what QObject brings along, such as destroyed(),
        // and skips slots. The methods come in declaration order, so a reordered signal fails the
        // comparison as well.
        auto ownSignals = [](const QMetaObject* meta) {
            QList<QByteArray> result;
            for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
                if (meta->method(i).methodType() == QMetaMethod::Signal) {
                    result.append(meta->method(i).methodSignature());
                }
            }
            return result;
        };
        QCOMPARE(ownSignals(&KCloudNotifyManager::staticMetaObject), managerSignals);
        QCOMPARE(ownSignals(&BusinessNotify::staticMetaObject), notifierSignals);
    }

    // The channel status reaches the host's sigStatusChanged(int) as its
    // number, 1 to 5.
    void statusReachesHostAsNumber_data()
    {
        QTest::addColumn<ChannelStatus>("status");
        QTest::addColumn<int>("number");
        QTest::newRow("not connected") << cloud_notify::protocol::StatusNotConnected << 1;
        QTest::newRow("connecting") << cloud_notify::protocol::StatusConnecting << 2;
        QTest::newRow("connected") << cloud_notify::protocol::StatusConnected << 3;
        QTest::newRow("authenticating") << cloud_notify::protocol::StatusAuthenticating << 4;
        QTest::newRow("authenticated") << cloud_notify::protocol::StatusAuthenticated << 5;
    }
    // Emits the channel's own signal by hand, because a real connection would not stop at each
    // status for the test to look at it.
    void statusReachesHostAsNumber()
    {
        QFETCH(ChannelStatus, status);
        QFETCH(int, number);
        // A login is needed first: it makes the channel and connects its signals to the manager.
        loginAndAuthenticate();
        QCOMPARE(manager()->status(), 5);
        m_host.clear();
        emit d()->channel()->sigStatusChanged(status);
        // The connections are direct, so the number is there as soon as the emission returns.
        // Comparing the whole list also rules out a second report of the same status.
        QCOMPARE(m_host.statuses, QList<int>{number});
    }

    void managerSignalsReachHostByString()
    {
        // Status changes and errors travel from the channel to the host through
        // the string connections made in init().
        loginAndAuthenticate();
        QVERIFY(m_host.statuses.contains(5));
        QCOMPARE(m_host.statuses.last(), 5);

        // Data-collection events of the channel are forwarded as they are.
        QMap<QString, QString> fields;
        fields.insert(QStringLiteral("errortype"), QStringLiteral("0"));
        // Emitted by hand with known content, so that both the event name and the complete field
        // map can be compared on the host's side.
        emit d()->channel()->sigReportDcData(QStringLiteral("cloud_push_encrypt"), fields);
        QCOMPARE(m_host.dcData.size(), 1);
        QCOMPARE(m_host.dcData.first().first, QStringLiteral("cloud_push_encrypt"));
        QCOMPARE(m_host.dcData.first().second, fields);
    }

    // --- the transport choice ----------------------------------------------------------

    void chooseChannelType_data()
    {
        // The result is 2 for UDP and 1 for TCP. UDP takes all three conditions together: a
        // privileged user type, udpBiz switched on and no intranet. Each of the middle rows breaks
        // one of them.
        QTest::addColumn<QString>("userType");
        QTest::addColumn<QVariant>("udpBiz");
        QTest::addColumn<bool>("intranet");
        QTest::addColumn<int>("expected");

        const QVariant absent;
        QTest::newRow("all three hold") << "10" << QVariant(true) << false << 2;
        // A value stored as the text "true" has to count like the bool.
        QTest::newRow("udpBiz text true") << "10" << QVariant(QStringLiteral("true")) << false << 2;
        QTest::newRow("udpBiz absent") << "10" << absent << false << 1;
        QTest::newRow("udpBiz off") << "10" << QVariant(false) << false << 1;
        QTest::newRow("intranet") << "10" << QVariant(true) << true << 1;
        QTest::newRow("account not privileged") << "1" << QVariant(true) << false << 1;
        QTest::newRow("nothing holds") << "1" << absent << true << 1;
    }

    void chooseChannelType()
    {
        QFETCH(QString, userType);
        QFETCH(QVariant, udpBiz);
        QFETCH(bool, intranet);
        QFETCH(int, expected);

        // Both conditions are set before login(), because that is where the transport is chosen.
        writeSetting(QStringLiteral("vevavivodova/key_/udpBiz"), udpBiz);
        m_domainMgr.intranet = intranet;

        LogCapture log;
        manager()->login(loginInfo(QStringLiteral("u-choice"), userType));
        // Asks once more after the login, which has stored the user type that the choice looks at.
        // The answer must match the channel that was really made.
        QCOMPARE(d()->_chooseChannelType(), expected);
        // The factory makes both channels: the type reports the one chosen, and
        // the fallback to TCP is never taken.
        QVERIFY(d()->channel());
        QCOMPARE(manager()->channelType(), expected);
        // The cast gives null for any other class, so this becomes true only for a UDP channel.
        const bool isUdp = qobject_cast<cloud_notify::KUdpNotify*>(d()->channel().data());
        QCOMPARE(isUdp, expected == 2);
        QVERIFY(!log.contains(QStringLiteral("udp channel not available")));
    }

    void choiceWithoutDomainManager()
    {
        writeSetting(QStringLiteral("vevavivodova/key_/udpBiz"), true);
        KCoreApplication::current()->setDomainMgr(nullptr);
        manager()->login(loginInfo(QStringLiteral("u-nodomain"), QStringLiteral("10")));
        // Restored before the first check, since a failing check returns at once and would leave
        // the application without a domain manager for the tests that follow.
        KCoreApplication::current()->setDomainMgr(&m_domainMgr);
        // Without a domain manager the host is not on an intranet.
        QCOMPARE(manager()->channelType(), 2);
        QVERIFY(d()->channel());
    }

    // --- login and logout -------------------------------------------------------------

    void loginTwiceKeepsOneChannel()
    {
        manager()->login(loginInfo(QStringLiteral("first")));
        // Holding a strong reference keeps the first channel's memory in use. A replacement could
        // therefore not appear at the same address and pass the comparison below by chance.
        const QSharedPointer<KCloudNotifyBase> channel = d()->channel();
        QVERIFY(channel);
        QCOMPARE(manager()->channelType(), 1);

        LoginInfo second = loginInfo(QStringLiteral("second"), QStringLiteral("7"));
        second.relateOtherCompany = true;
        second.appId = QStringLiteral("app-2");
        // This login comes while the first one is still under way. The channel stays, and just the
        // stored login data is replaced.
        manager()->login(second);
        QCOMPARE(d()->channel(), channel);
        QCOMPARE(d()->loginInfo().userId, QStringLiteral("second"));
        QCOMPARE(d()->loginInfo().userType, QStringLiteral("7"));
        QCOMPARE(d()->loginInfo().appId, QStringLiteral("app-2"));
        QCOMPARE(d()->loginInfo().relateOtherCompany, true);

        // The second login must not have disturbed the connection attempt that was already
        // running.
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
    }

    void logoutKeepsChannelType()
    {
        loginAndAuthenticate();
        // A QPointer does not keep the channel alive and turns null when it is destroyed, which is
        // what is waited for further down.
        QPointer<KCloudNotifyBase> first = d()->channel().data();
        const int connections = m_server.connectionCount();

        manager()->logout();
        QCOMPARE(manager()->status(), 0);
        QVERIFY(manager()->channelName().isEmpty());
        // Status and name fall back at logout, but the type still tells which transport was used
        // last.
        QCOMPARE(manager()->channelType(), 1);
        QVERIFY(d()->channel().isNull());
        // Gone once control is back in the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), kWait);

        // A new login makes a new channel that connects again.
        m_host.clear();
        manager()->login(loginInfo(QStringLiteral("again")));
        QVERIFY(d()->channel());
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
        // The count was taken before the logout, so a higher one proves a new connection and not a
        // reused one.
        QVERIFY(m_server.connectionCount() > connections);
        QCOMPARE(manager()->channelType(), 1);
        QVERIFY(m_host.statuses.contains(5));
    }

    void logoutFromInsideChannelSignal()
    {
        // The host logs out from a slot that runs inside the channel's own
        // status signal; the channel must survive until it has returned.
        QPointer<KCloudNotifyBase> channel;
        bool loggedOut = false;
        m_host.onStatusHook = [this, &loggedOut](int status) {
            if (status == 5 && !loggedOut) {
                // Set before logout(), so that a status emitted during the logout would not enter
                // this branch a second time.
                loggedOut = true;
                manager()->logout();
            }
        };
        manager()->login(loginInfo(QStringLiteral("u-out")));
        // Taken right after login(), because the manager gives up its reference at logout and
        // d()->channel() is null from then on.
        channel = d()->channel().data();
        QTRY_VERIFY_WITH_TIMEOUT(loggedOut, kWait);
        QCOMPARE(manager()->status(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(channel.isNull(), kWait);
        // The hook refers to the local loggedOut, so it has to go before this function returns.
        m_host.onStatusHook = nullptr;
    }

    void logoutFromInsideRoutedMessage()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(2100);
        connectNotifier(notify, &m_host);
        QPointer<KCloudNotifyBase> channel = d()->channel().data();
        // The same demand as in the status case, but now from deeper inside: the notifier, the
        // manager's routing and the channel are all still on the call stack when the channel is
        // released.
        m_host.onMessageHook = [this](QObject*) { manager()->logout(); };
        m_server.push(2100, 77001, QByteArrayLiteral("bye"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.messages.size(), 1, kWait);
        QCOMPARE(manager()->status(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(channel.isNull(), kWait);
    }

    void releasedChannelIsSilent()
    {
        // After logout nothing of the old channel reaches the host, even
        // before it is destroyed.
        loginAndAuthenticate();
        // This reference keeps the channel alive past the logout, so that its signals can still be
        // emitted below.
        QSharedPointer<KCloudNotifyBase> channel = d()->channel();
        manager()->logout();
        m_host.clear();
        // Emitted from outside to stand for a late event of the old connection. A connection that
        // was not cut would deliver it to m_host within this call.
        emit channel->sigStatusChanged(cloud_notify::protocol::StatusNotConnected);
        emit channel->sigError(ErrorInfo(7, 0));
        QVERIFY(m_host.statuses.isEmpty());
        QVERIFY(m_host.errors.isEmpty());
        channel.reset();
    }

    void destroyedWithLiveChannel()
    {
        loginAndAuthenticate();
        QPointer<KCloudNotifyBase> channel = d()->channel().data();
        IBusinessNotify* notify = manager()->createBusinessNotify(2200);
        QPointer<QObject> notifier = asObject(notify);
        m_manager.reset();
        // No waiting here, unlike after logout(): the manager's destructor must have destroyed the
        // channel and the notifiers by the time it returns.
        QVERIFY(channel.isNull());
        QVERIFY(notifier.isNull());
        m_manager = std::make_unique<KCloudNotifyManager>();
    }

    // --- notifiers ---------------------------------------------------------------------

    void createBusinessNotifySameObject()
    {
        IBusinessNotify* a = manager()->createBusinessNotify(10);
        IBusinessNotify* b = manager()->createBusinessNotify(10);
        // The type uses the full 32-bit range; the largest value is a type like the others and not
        // a marker.
        IBusinessNotify* c = manager()->createBusinessNotify(0xFFFFFFFFu);
        QVERIFY(a);
        QCOMPARE(a, b);
        QVERIFY(a != c);
        QCOMPARE(a->businessType(), 10u);
        QCOMPARE(c->businessType(), 0xFFFFFFFFu);
        QObject* object = asObject(a);
        QVERIFY(object);
        QVERIFY(object->inherits("cloud_notify::BusinessNotify"));
        // Without a parent, nothing but the manager ends a notifier's life, either in
        // freeBusinessNotify() or when the manager itself goes.
        QVERIFY(!object->parent());

        // Freeing a null or a foreign notifier changes nothing.
        manager()->freeBusinessNotify(nullptr);
        // It has the type of an existing notifier but another serial, and it lives on the stack.
        // If the manager went by type alone it would free the wrong object, and deleting this one
        // would corrupt memory.
        BusinessNotify foreign(10, std::numeric_limits<quint64>::max(), d());
        manager()->freeBusinessNotify(&foreign);
        QCOMPARE(manager()->createBusinessNotify(10), a);
    }

    void freeBusinessNotifyDropsPendingRequests()
    {
        loginAndAuthenticate();
        IBusinessNotify* fenceNotify = manager()->createBusinessNotify(9999);
        connectNotifier(fenceNotify, &m_fenceReceiver);

        IBusinessNotify* notify = manager()->createBusinessNotify(300);
        connectNotifier(notify, &m_host);
        QPointer<QObject> notifier = asObject(notify);
        const quint64 sent = notify->send(300, QByteArrayLiteral("request"), true);
        // Type 0 with a decimal number as its data sends nothing. It registers that number as the
        // id of a request whose answer is to come to this notifier.
        const quint64 registered = notify->send(0, QByteArrayLiteral("4242424242"), false);
        QCOMPARE(registered, Q_UINT64_C(4242424242));
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(sent), kWait);

        LogCapture log;
        manager()->freeBusinessNotify(notify);
        QVERIFY(notifier.isNull());
        // One log line for each request dropped: the one that was sent and the one that was merely
        // registered.
        QCOMPARE(log.messages().filter(QStringLiteral("find one item.")).size(), 2);

        // A new notifier of the same type gets no answer meant for the old one.
        IBusinessNotify* again = manager()->createBusinessNotify(300);
        connectNotifier(again, &m_host);
        m_server.push(0x1C00, sent, QByteArrayLiteral("answer"));
        m_server.push(0x1C00, registered, QByteArrayLiteral("answer"));
        // Both answers were pushed before the fence, so once it has arrived they have been routed,
        // and an empty receiver means they were dropped.
        fence(fenceNotify);
        QVERIFY(m_host.responses.isEmpty());
        QVERIFY(m_host.messages.isEmpty());
    }

    void freeFromInsideOwnSignal()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(400);
        connectNotifier(notify, &m_host);
        QPointer<QObject> notifier = asObject(notify);
        // Made on the manager's own thread, so the registration is in the table when send()
        // returns and the routing call below can find it.
        const quint64 reqId = notify->send(0, QByteArrayLiteral("555000"), false);

        IBusinessNotify* created = nullptr;
        m_host.onMessageHook = [this, notify, &created](QObject*) {
            // Both calls take the manager's lock.
            manager()->freeBusinessNotify(notify);
            created = manager()->createBusinessNotify(401);
        };
        // Pushed with the type of the notifier and the id it waits for: the
        // message reaches both of its signals.
        const MessageItem item = makeItem(QByteArrayLiteral("push"));
        // Calls the routing slot directly, which makes everything happen before the call returns
        // and needs no server.
        KCloudNotifyManagerTestAccess::onPushMessageReceived(*m_manager, reqId, 400, item);
        QCOMPARE(m_host.messages.size(), 1);
        // Freeing the notifier from within the message signal must not cost it the response that
        // belongs to the same message.
        QCOMPARE(m_host.responses.size(), 1);
        QCOMPARE(m_host.responses.first().reqId, qulonglong(reqId));
        QVERIFY(created);
        // The notifier is gone once the routing call has returned, so its deletion does not need a
        // turn of the event loop here.
        QVERIFY(notifier.isNull());
        QVERIFY(manager()->createBusinessNotify(400) != nullptr);
        m_host.onMessageHook = nullptr;
    }

    void channelHandlerOnAnotherThread()
    {
        // The channel hands pushes over by a plain call; called from another
        // thread, the notifier's signals still come from the manager's.
        IBusinessNotify* notify = manager()->createBusinessNotify(460);
        QThread* emittedOn = nullptr;
        connect(asObject(notify), SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)),
                this, SLOT(recordThread()), Qt::DirectConnection);
        m_recordedThread = &emittedOn;
        QSignalSpy spy(asObject(notify),
                       SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)));
        const MessageItem item = makeItem(QByteArrayLiteral("from a worker"));
        std::thread worker([this, &item] {
            KCloudNotifyManagerTestAccess::channelMessageHandler(*m_manager, 4600, 460, item);
        });
        worker.join();
        // The worker has finished and the event loop has not run since, so an empty spy shows that
        // the handler queued the message instead of emitting on the worker.
        QVERIFY(spy.isEmpty());
        // Runs the event loop, which delivers the queued call on the manager's thread.
        QVERIFY(spy.wait(kWait));
        QCOMPARE(emittedOn, QThread::currentThread());
        QCOMPARE(spy.first().first().value<MessageItem>().data, QByteArrayLiteral("from a worker"));

        // On the manager's thread it is one call, nothing queued.
        KCloudNotifyManagerTestAccess::channelMessageHandler(*m_manager, 4601, 460, item);
        QCOMPARE(spy.size(), 2);
        // Points at a local variable, so it is cleared before that goes out of scope.
        m_recordedThread = nullptr;
        manager()->freeBusinessNotify(notify);
    }

    void freeFromDestroyedSignal()
    {
        // A host slot on the notifier's destroyed() signal may call back into
        // the manager: the notifier goes outside the lock.
        IBusinessNotify* notify = manager()->createBusinessNotify(450);
        bool reentered = false;
        // destroyed() is emitted during the delete. If the manager deleted the notifier with its
        // lock held, createBusinessNotify() would wait for that same lock and the test would hang.
        connect(asObject(notify), &QObject::destroyed, this, [this, &reentered]() {
            reentered = manager()->createBusinessNotify(451) != nullptr;
        });
        manager()->freeBusinessNotify(notify);
        QVERIFY(reentered);
    }

    // --- sending and routing -----------------------------------------------------------

    void isRegistrationOnly_data()
    {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("registration");
        QTest::addColumn<quint64>("reqId");

        QTest::newRow("number") << 0u << QByteArray("12345") << true << Q_UINT64_C(12345);
        QTest::newRow("zero") << 0u << QByteArray("0") << true << Q_UINT64_C(0);
        // This is 2^64 - 1, the largest id that fits. The next row adds 1, which no longer fits
        // and must be refused rather than wrapped round to 0.
        QTest::newRow("largest") << 0u << QByteArray("18446744073709551615") << true
                                 << Q_UINT64_C(18446744073709551615);
        QTest::newRow("too large")
            << 0u << QByteArray("18446744073709551616") << false << Q_UINT64_C(0);
        QTest::newRow("other type") << 5u << QByteArray("12345") << false << Q_UINT64_C(0);
        QTest::newRow("text") << 0u << QByteArray("12a") << false << Q_UINT64_C(0);
        // From here on the text is no plain run of digits. An empty value, a sign, a leading space
        // and a hexadecimal prefix are all refused, so such data counts as ordinary content to
        // send.
        QTest::newRow("empty") << 0u << QByteArray() << false << Q_UINT64_C(0);
        QTest::newRow("negative") << 0u << QByteArray("-1") << false << Q_UINT64_C(0);
        QTest::newRow("plus") << 0u << QByteArray("+1") << false << Q_UINT64_C(0);
        QTest::newRow("space") << 0u << QByteArray(" 12") << false << Q_UINT64_C(0);
        QTest::newRow("hex") << 0u << QByteArray("0x10") << false << Q_UINT64_C(0);
    }

    void isRegistrationOnly()
    {
        QFETCH(uint, type);
        QFETCH(QByteArray, data);
        QFETCH(bool, registration);
        QFETCH(quint64, reqId);

        // Starts at 0 and must still be 0 after a refusal, which is why the refused rows expect 0.
        quint64 parsed = 0;
        QCOMPARE(BusinessNotify::isRegistrationOnly(type, data, &parsed), registration);
        QCOMPARE(parsed, reqId);
    }

    void sendRegistersWithoutSending()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(500);
        connectNotifier(notify, &m_host);

        // The id returned is the number from the data itself and not a newly made one.
        QCOMPARE(notify->send(0, QByteArrayLiteral("12345"), true), Q_UINT64_C(12345));
        // Text that is not a number is sent with type 0 under a new id.
        const quint64 textId = notify->send(0, QByteArrayLiteral("not a number"), true);
        QVERIFY(textId != 12345);
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(textId), kWait);
        // Doubles as a fence: when this later frame is at the server, a frame for 12345 would have
        // arrived before it, so its absence below means something.
        const quint64 nextId = notify->send(500, QByteArrayLiteral("later"), true);
        QVERIFY(nextId > textId);
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(nextId), kWait);
        QVERIFY(!serverHasId(12345));
        const QList<cloud_notify::protocol::Message> typeZero = m_server.framesOfType(0);
        // Just the text went out under type 0; the registration left no frame behind.
        QCOMPARE(typeZero.size(), 1);
        QCOMPARE(typeZero.first().m_body, QByteArrayLiteral("not a number"));

        // The pushed message with that id is the answer.
        m_server.push(0x1C00, 12345, QByteArrayLiteral("answer"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.responses.size(), 1, kWait);
        QCOMPARE(m_host.responses.first().reqId, qulonglong(12345));
        QCOMPARE(m_host.responses.first().item.data, QByteArrayLiteral("answer"));
        QCOMPARE(m_host.responses.first().notifier, asObject(notify));
        // Type 7168 has no notifier of its own.
        QVERIFY(m_host.messages.isEmpty());
    }

    void sendFromAnotherThread()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(600);
        connectNotifier(notify, &m_host);

        QThread* emittedOn = nullptr;
        QThread* handledOn = nullptr;
        // The direct connection runs on the thread that emits, so it records where sigSend came
        // from.
        connect(
            d(), &KCloudNotifyManagerPrivate::sigSend, this,
            [&emittedOn]() { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
        // The automatic connection has the manager's private object as receiver, so it runs where
        // the manager handles requests. The two records together show whether the request crossed
        // threads.
        QObject::connect(
            d(), &KCloudNotifyManagerPrivate::sigSend, d(),
            [&handledOn]() { handledOn = QThread::currentThread(); }, Qt::AutoConnection);

        quint64 sent = 0;
        quint64 registered = 0;
        std::thread worker([notify, &sent, &registered]() {
            sent = notify->send(600, QByteArrayLiteral("from a worker"), true);
            registered = notify->send(0, QByteArrayLiteral("6060606"), false);
        });
        worker.join();
        QVERIFY(emittedOn && emittedOn != QThread::currentThread());
        // Queued: nothing has reached the channel or the table yet.
        QVERIFY(!handledOn);
        // The worker already has its id, but the registration is still waiting in the event queue.
        // An answer that comes now finds no entry and goes to nobody.
        KCloudNotifyManagerTestAccess::onPushMessageReceived(*m_manager, registered, 0x1C00,
                                                             MessageItem());
        QVERIFY(m_host.responses.isEmpty());

        // Waiting runs the event loop, which delivers both queued requests in the order the worker
        // made them.
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(sent), kWait);
        QCOMPARE(handledOn, QThread::currentThread());
        QCOMPARE(m_server.framesOfType(600).last().m_body, QByteArrayLiteral("from a worker"));

        // The registration made on the worker now routes the answer.
        m_server.push(0x1C00, registered, QByteArrayLiteral("to the worker"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.responses.size(), 1, kWait);
        QCOMPARE(m_host.responses.first().reqId, qulonglong(registered));

        // finishWithId from a worker is queued as well.
        const quint64 waiting = notify->send(0, QByteArrayLiteral("6060607"), false);
        std::thread finisher([notify, waiting]() { notify->finishWithId(waiting); });
        finisher.join();
        // Delivers the queued withdrawal before the answer is pushed.
        QCoreApplication::processEvents();
        m_server.push(0x1C00, waiting, QByteArrayLiteral("too late"));
        upstreamFence(notify);
        IBusinessNotify* fenceNotify = manager()->createBusinessNotify(9999);
        connectNotifier(fenceNotify, &m_fenceReceiver);
        fence(fenceNotify);
        // Still the one response from before: the answer to the withdrawn id was handled ahead of
        // the fence and not passed on.
        QCOMPARE(m_host.responses.size(), 1);
    }

    void sendQueuedPastFree()
    {
        // A send queued from a worker reaches the manager after the host
        // freed the notifier: nothing may touch the freed object, and the
        // answer has nobody to go to.
        loginAndAuthenticate();
        IBusinessNotify* fenceNotify = manager()->createBusinessNotify(9999);
        connectNotifier(fenceNotify, &m_fenceReceiver);
        IBusinessNotify* notify = manager()->createBusinessNotify(650);
        quint64 registered = 0;
        quint64 sent = 0;
        std::thread worker([notify, &registered, &sent]() {
            registered = notify->send(0, QByteArrayLiteral("6500001"), false);
            sent = notify->send(650, QByteArrayLiteral("orphan"), true);
        });
        worker.join();
        // Runs before the event loop has had a turn, so both requests of the worker are still
        // queued when their notifier is deleted.
        manager()->freeBusinessNotify(notify);
        // The frame is sent all the same, as the queued request carries its own data and does not
        // need the notifier.
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(sent), kWait);

        // A second notifier is listening so that an answer given to the wrong one would be
        // noticed.
        HostReceiver anyone;
        connectNotifier(manager()->createBusinessNotify(651), &anyone);
        m_server.push(0x1C00, registered, QByteArrayLiteral("answer"));
        m_server.push(0x1C00, sent, QByteArrayLiteral("answer"));
        fence(fenceNotify);
        QVERIFY(anyone.responses.isEmpty());
        QVERIFY(m_fenceReceiver.responses.isEmpty());
    }

    void finishWithIdLeavesTypeNotifier()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(700);
        connectNotifier(notify, &m_host);
        const quint64 reqId = notify->send(700, QByteArrayLiteral("ask"), true);
        // Withdraws the wait for an answer but leaves the notifier registered for its type.
        notify->finishWithId(reqId);
        // finishWithId of an id that is not pending changes nothing.
        notify->finishWithId(reqId + 1000000);

        // An answer with the notifier's own type reaches only sigMessageReceived.
        m_server.push(700, reqId, QByteArrayLiteral("answer"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.messages.size(), 1, kWait);
        // A message and its response are delivered in the same routing call, so with the message
        // here a response would have been recorded too.
        QVERIFY(m_host.responses.isEmpty());
    }

    void routing()
    {
        loginAndAuthenticate();
        HostReceiver other;
        IBusinessNotify* a = manager()->createBusinessNotify(800);
        IBusinessNotify* b = manager()->createBusinessNotify(801);
        connectNotifier(a, &m_host);
        connectNotifier(b, &other);

        // A push of a type goes to that type's notifier only, and is
        // acknowledged with its id.
        QMap<QByteArray, QByteArray> header;
        header.insert(QByteArrayLiteral("event_type"), QByteArrayLiteral("file_update"));
        m_server.push(800, 880001, QByteArrayLiteral("for a"), header);
        QTRY_COMPARE_WITH_TIMEOUT(m_host.messages.size(), 1, kWait);
        QCOMPARE(m_host.messages.first().item.data, QByteArrayLiteral("for a"));
        QCOMPARE(m_host.messages.first().item.header, header);
        QCOMPARE(m_host.messages.first().notifier, asObject(a));
        QVERIFY(other.messages.isEmpty());
        // The acknowledgement travels on its own and may reach the server after the host has the
        // message, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server.framesOfType(0x1C00).isEmpty(), kWait);
        QCOMPARE(m_server.framesOfType(0x1C00).last().m_header.m_msgId, Q_UINT64_C(880001));

        // The server's answer to b's request goes to b as its response.
        const quint64 reqId = b->send(801, QByteArrayLiteral("question"), true);
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(reqId), kWait);
        // The type 0x1C00 has no notifier, so the id alone must lead this answer to the one that
        // asked.
        m_server.push(0x1C00, reqId, QByteArrayLiteral("reply"));
        QTRY_COMPARE_WITH_TIMEOUT(other.responses.size(), 1, kWait);
        QCOMPARE(other.responses.first().reqId, qulonglong(reqId));
        QCOMPARE(other.responses.first().item.data, QByteArrayLiteral("reply"));
        QVERIFY(m_host.responses.isEmpty());
        // Answered once: the same id again is no response.
        m_server.push(0x1C00, reqId, QByteArrayLiteral("again"));

        // A message of a's type that answers b's request reaches both.
        const quint64 second = b->send(801, QByteArrayLiteral("question 2"), true);
        QTRY_VERIFY_WITH_TIMEOUT(serverHasId(second), kWait);
        m_server.push(800, second, QByteArrayLiteral("both"));
        // The repeated answer was pushed earlier on the same connection. Had it been delivered, it
        // would have been the second response, and the check of the last response's data below
        // would see "again" instead of "both".
        QTRY_COMPARE_WITH_TIMEOUT(other.responses.size(), 2, kWait);
        QCOMPARE(m_host.messages.size(), 2);
        QCOMPARE(m_host.messages.last().item.data, QByteArrayLiteral("both"));
        QCOMPARE(other.responses.last().item.data, QByteArrayLiteral("both"));

        // Neither registered nor pending: only the log line.
        LogCapture log;
        m_server.push(802, 880003, QByteArrayLiteral("nobody"));
        // There is no signal to wait for in this case, so the log line is the sign that the
        // message has been through the routing.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("reqId:880003 msgType:802")), kWait);
        QCOMPARE(m_host.messages.size(), 2);
        QCOMPARE(other.messages.size(), 0);
        QCOMPARE(other.responses.size(), 2);
        // Channel errors never reach the notifiers.
        QVERIFY(m_host.errors.isEmpty());
    }

    void sendWithoutChannel()
    {
        IBusinessNotify* notify = manager()->createBusinessNotify(900);
        connectNotifier(notify, &m_host);
        // Without a channel, send() still gives out ids, and they keep rising. The caller cannot
        // tell from the result that nothing was sent.
        const quint64 first = notify->send(900, QByteArrayLiteral("nowhere"), true);
        const quint64 second = notify->send(900, QByteArrayLiteral("nowhere"), true);
        QVERIFY(second > first);

        loginAndAuthenticate();
        IBusinessNotify* fenceNotify = manager()->createBusinessNotify(9999);
        connectNotifier(fenceNotify, &m_fenceReceiver);
        // The id belongs to a request made before the login. If that had been kept as pending,
        // this answer would now reach the notifier as a response.
        m_server.push(0x1C00, first, QByteArrayLiteral("answer"));
        fence(fenceNotify);
        QVERIFY(m_host.responses.isEmpty());
        // Nothing was queued for the channel either.
        QVERIFY(!serverHasId(first));
        QVERIFY(!serverHasId(second));
    }

    void pushIsNotDeepCopied()
    {
        // Through the real channel: the bytes the channel emits are the bytes
        // the host receives.
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(1000);
        connectNotifier(notify, &m_host);
        HostReceiver channelSide;
        // A second listener directly at the channel receives the same emission, which gives the
        // test the original item to compare with.
        QVERIFY(connect(
            d()->channel().data(),
            SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)),
            &channelSide,
            SLOT(onChannelMessage(quint64, quint32, cloud_notify::protocol::MessageItem))));
        // Large enough that a copy per message would be costly; the content itself does not
        // matter.
        const QByteArray big(64 * 1024, 'p');
        m_server.push(1000, 100001, big);
        QTRY_COMPARE_WITH_TIMEOUT(m_host.messages.size(), 1, kWait);
        const MessageItem& received = m_host.messages.first().item;
        QCOMPARE(received.data, big);
        QCOMPARE(channelSide.messages.size(), 1);
        // Equal content would also hold for a copy. Sharing shows that both items refer to one
        // buffer, and the address comparison on the next line confirms it.
        QVERIFY(received.data.isSharedWith(channelSide.messages.first().item.data));
        QCOMPARE(received.data.constData(), channelSide.messages.first().item.data.constData());
        QVERIFY(received.header.isSharedWith(channelSide.messages.first().item.header));

        // Through the routing slot: the host's copy shares the caller's data
        // and header, for the message and the response alike.
        const quint64 reqId = notify->send(0, QByteArrayLiteral("100002"), false);
        QCoreApplication::processEvents();
        MessageItem item = makeItem(big);
        m_host.clear();
        // The item has both the notifier's type and a registered id, so a single call produces a
        // message and a response from the same source.
        KCloudNotifyManagerTestAccess::onPushMessageReceived(*m_manager, reqId, 1000, item);
        QCOMPARE(m_host.messages.size(), 1);
        QCOMPARE(m_host.responses.size(), 1);
        QVERIFY(m_host.messages.first().item.data.isSharedWith(item.data));
        QCOMPARE(m_host.messages.first().item.data.constData(), item.data.constData());
        QVERIFY(m_host.messages.first().item.header.isSharedWith(item.header));
        QCOMPARE(m_host.responses.first().item.data.constData(), item.data.constData());
    }

    // --- channel errors and the health report --------------------------------------------

    void channelErrorReachesHost()
    {
        loginAndAuthenticate();
        IBusinessNotify* notify = manager()->createBusinessNotify(1100);
        HostReceiver notifierSide;
        // Listens for errors at the notifier, where none may arrive: channel errors are reported
        // by the manager alone.
        QVERIFY(notify->connectSignal(
            SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), &notifierSide,
            SLOT(onError(cloud_notify::protocol::ErrorInfo)), Qt::DirectConnection));
        connectNotifier(notify, &m_host);

        // A header out of step (bad magic): type 10 with the parse result as
        // code, and the channel goes on reading.
        QByteArray bad(32, '\0');
        // Overwrites the first four bytes, where the magic is expected. Sent raw, so no frame
        // class puts the right value back.
        bad.replace(0, 4, QByteArrayLiteral("XXXX"));
        m_server.sendRaw(bad);
        QTRY_COMPARE_WITH_TIMEOUT(m_host.errors.size(), 1, kWait);
        QCOMPARE(m_host.errors.first().type, 10);
        QCOMPARE(m_host.errors.first().code, 1);
        // A message that still arrives shows that the reader found the next frame again after the
        // bad header.
        m_server.push(1100, 110001, QByteArrayLiteral("still here"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.messages.size(), 1, kWait);
        QCOMPARE(m_host.messages.first().item.data, QByteArrayLiteral("still here"));

        // A body that is no EventPayload: type 11.
        m_server.sendFrame(1100, 110002, QByteArrayLiteral("\xff\xff\xff"));
        QTRY_COMPARE_WITH_TIMEOUT(m_host.errors.size(), 2, kWait);
        QCOMPARE(m_host.errors.last().type, 11);

        QVERIFY(notifierSide.errors.isEmpty());
        // Neither error ends the session: the channel is still authenticated.
        QCOMPARE(manager()->status(), 5);
    }

    void healthReportWiring_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("running") << false;
        QTest::newRow("stopped") << true;
    }

    void healthReportWiring()
    {
        QFETCH(bool, stopped);
        const quint16 port = closedPort();
        QVERIFY(port);
        pointServerListAt(port);

        EventCapture events;
        if (stopped) {
            // Called twice to show that stopping a report that has already been stopped does no
            // harm.
            manager()->stopHealthReport();
            manager()->stopHealthReport();
        }
        manager()->login(loginInfo(QStringLiteral("u-health")));
        QCOMPARE(manager()->channelType(), 1);
        // The first attempt begins inside the channel's init, before the
        // manager listens (the report is told where init left the channel);
        // the next one (fired instead of waiting for the back-off) is seen by
        // the report from its start to its failure.
        auto* channel = qobject_cast<KCloudNotify*>(d()->channel().data());
        QVERIFY(channel);
        cloud_notify::KConnection* connection = KCloudNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 1, kWait);
        // Forgets the statuses of the first attempt, so that those checked below come from the
        // second one alone.
        m_host.clear();
        // The armed attempt is spent as its firing would.
        QTimer* reconnectTimer = KConnectionTestAccess::reconnectTimer(*connection);
        QVERIFY(reconnectTimer && reconnectTimer->isActive());
        // Stops the timer before its handler is called by hand; otherwise it would fire later as
        // well and start a further attempt.
        reconnectTimer->stop();
        KConnectionTestAccess::onReconnectTimeout(*connection);
        // A 2 followed by a final 1 means that the attempt has begun and has also ended, so the
        // report has two finished attempts to post.
        QTRY_VERIFY_WITH_TIMEOUT(m_host.statuses.contains(2) && m_host.statuses.last() == 1, kWait);

        // The report posts every finished attempt when it is destroyed; failed
        // attempts with certainty by default.
        events.clear();
        // Destroying the manager destroys its report, which is what posts the attempts. Events
        // captured earlier were cleared so that just these are counted.
        m_manager.reset();
        const QList<EventCapture::Event> health = events.named(QStringLiteral("cloud_push_health"));
        if (stopped) {
            QVERIFY(health.isEmpty());
        } else {
            QCOMPARE(health.size(), 2);
            for (const EventCapture::Event& event : health) {
                QCOMPARE(event.fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
                // Status 2 stands for an attempt that got no connection. A refused or missing
                // authentication is reported as 1 and a success as 0.
                QCOMPARE(event.fields.value(QStringLiteral("status")), QStringLiteral("2"));
                QCOMPARE(event.fields.value(QStringLiteral("error_code")), QStringLiteral("0"));
            }
            QCOMPARE(health.at(0).fields.value(QStringLiteral("type")), QStringLiteral("1"));
        }
        m_manager = std::make_unique<KCloudNotifyManager>();
    }

    // How a connection attempt ended, as the health report posts it: once,
    // when it ends, with the time it took; what the connection does later
    // does not rewrite it.
    void healthAttemptOutcomes_data()
    {
        QTest::addColumn<int>("outcome");
        // Also the lower bound for the reported duration. The row of the dropped connection has 0,
        // as the hour passes after the attempt has ended.
        QTest::addColumn<qint64>("setupPassed"); // time let pass before the attempt ended
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("authenticated")
            << int(Authenticated) << qint64(0) << QStringLiteral("0") << QStringLiteral("0");
        QTest::newRow("dropped an hour later")
            << int(DroppedLater) << qint64(0) << QStringLiteral("0") << QStringLiteral("0");
        QTest::newRow("authentication refused")
            << int(Refused) << qint64(0) << QStringLiteral("1") << QStringLiteral("0");
        QTest::newRow("authentication timed out")
            << int(AuthTimeout) << qint64(60000) << QStringLiteral("1") << QStringLiteral("0");
        // QAbstractSocket::ConnectionRefusedError
        QTest::newRow("connection refused")
            << int(ConnectFailure) << qint64(0) << QStringLiteral("2") << QStringLiteral("0");
    }

    void healthAttemptOutcomes()
    {
        QFETCH(int, outcome);
        QFETCH(qint64, setupPassed);
        QFETCH(QString, status);
        QFETCH(QString, errorCode);
        // Successful attempts are otherwise sampled, and a row that expects one would find its
        // event only now and then.
        postEveryAttempt();
        if (outcome == ConnectFailure) {
            pointServerListAt(closedPort());
        } else if (outcome == Refused) {
            m_server.answerAuthentication(QByteArrayLiteral("REFUSED"));
        } else if (outcome == AuthTimeout) {
            // With an empty answer the server stays silent, so the channel remains in status 4
            // until its authentication timer is made to run out below.
            m_server.answerAuthentication(QByteArray()); // no answer at all
        }
        KChannelHealthStatuReport* report = KCloudNotifyManagerTestAccess::healthReport(*m_manager);
        QVERIFY(report);
        // Real time spent meanwhile: an upper bound of what is measured
        // besides the time let pass (plus a millisecond, as the two clocks
        // count whole milliseconds each).
        QElapsedTimer real;
        real.start();
        manager()->login(loginInfo(QStringLiteral("u-attempt")));
        auto* channel = qobject_cast<KCloudNotify*>(d()->channel().data());
        QVERIFY(channel);

        switch (outcome) {
        case Authenticated:
            QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
            break;
        case DroppedLater:
            QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
            // Moves the report's clock on by an hour after the success. If the drop closed the
            // attempt again, the duration would be 3600000 ms or more and break the upper bound at
            // the end.
            KChannelHealthStatuReportTestAccess::passTime(*report, 3600000);
            m_server.closeClient();
            QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 1, kWait);
            break;
        case AuthTimeout:
            QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 4, kWait);
            // The handler is called by hand below, so this makes sure that the timer really is
            // armed in this state.
            QVERIFY(KCloudNotifyTestAccess::authTimer(*channel)->isActive());
            // Lets the 60000 ms pass for the report without waiting for them; the timeout itself
            // is then triggered directly.
            KChannelHealthStatuReportTestAccess::passTime(*report, setupPassed);
            KCloudNotifyTestAccess::onAuthTimeout(*channel);
            QCOMPARE(manager()->status(), 1);
            break;
        case Refused:
        case ConnectFailure:
            QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 1, kWait);
            break;
        }
        const qint64 realMs = real.elapsed() + 1;

        // Releasing the report posts every finished attempt.
        EventCapture events;
        manager()->stopHealthReport();
        const QList<EventCapture::Event> health = events.named(QStringLiteral("cloud_push_health"));
        // Exactly one: the later drop must not add a second event for the same attempt.
        QCOMPARE(health.size(), 1);
        const QMap<QString, QString>& fields = health.first().fields;
        QCOMPARE(fields.value(QStringLiteral("type")), QStringLiteral("1"));
        QCOMPARE(fields.value(QStringLiteral("status")), status);
        QCOMPARE(fields.value(QStringLiteral("error_code")), errorCode);
        QCOMPARE(fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
        QCOMPARE(fields.value(QStringLiteral("report_probability")), QStringLiteral("1.00"));
        const qint64 duration = fields.value(QStringLiteral("establish_duration")).toLongLong();
        // In the timeout row the value must lie between 60000 ms and 60000 ms plus the real time
        // of the test. In the other rows the lower bound is 0.
        QVERIFY2(duration >= setupPassed && duration <= setupPassed + realMs,
                 qPrintable(QString::number(duration)));
    }

    // The connected time of "cloud_push_alive" counts while a channel is
    // authenticated: not while it is dropped, and not after logout.
    void keepAliveAcrossReconnectAndLogout()
    {
        auto account = QSharedPointer<acctgate::KAccount>::create();
        account->setLogined(true);
        acctgate::KAccountSdkProxy* accountSdk = KCoreApplication::current()->getAccountSDK();
        accountSdk->setAccount(account);
        // Signs the user out on every way out of the function, including the early return of a
        // failed check, so that later tests do not start with an account.
        const auto signOut = qScopeGuard([accountSdk] { accountSdk->setAccount({}); });

        KChannelHealthStatuReport* report = KCloudNotifyManagerTestAccess::healthReport(*m_manager);
        QVERIFY(report);
        const auto pass = [report](qint64 ms) {
            KChannelHealthStatuReportTestAccess::passTime(*report, ms);
        };
        // Real time spent meanwhile (plus a millisecond of rounding).
        QElapsedTimer real;
        real.start();
        // Authenticated 10 s, dropped 20 s, authenticated again 30 s, logged
        // out 40 s.
        loginAndAuthenticate();
        // The report's clock is moved in four unequal steps, so that a wrong sum shows which of
        // the periods was counted by mistake.
        pass(10000);
        m_server.closeClient();
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 1, kWait);
        pass(20000);
        auto* channel = qobject_cast<KCloudNotify*>(d()->channel().data());
        QVERIFY(channel);
        cloud_notify::KConnection* connection = KCloudNotifyTestAccess::connection(*channel);
        QVERIFY(connection);
        QTimer* reconnectTimer = KConnectionTestAccess::reconnectTimer(*connection);
        // The drop is reported as status 1, but the test goes on only when the next attempt is
        // armed, as it is about to take the timer's place.
        QTRY_VERIFY_WITH_TIMEOUT(reconnectTimer->isActive(), kWait);
        reconnectTimer->stop();
        KConnectionTestAccess::onReconnectTimeout(*connection);
        QTRY_COMPARE_WITH_TIMEOUT(manager()->status(), 5, kWait);
        pass(30000);
        manager()->logout();
        pass(40000);

        EventCapture events;
        // Calls the handler of the periodic report directly, which posts the times gathered so far
        // without waiting for its timer.
        KChannelHealthStatuReportTestAccess::onTimeoutReport(*report);
        const qint64 realMs = real.elapsed() + 1;
        const QList<EventCapture::Event> alive = events.named(QStringLiteral("cloud_push_alive"));
        QCOMPARE(alive.size(), 1);
        const qint64 keepAlive =
            alive.first().fields.value(QStringLiteral("keep_alive_time")).toLongLong();
        const qint64 total = alive.first().fields.value(QStringLiteral("total_time")).toLongLong();
        // The authenticated periods are 10 s and 30 s, so 40000 ms are expected. Counting the drop
        // would give 60000 ms, and counting the time after logout 80000 ms.
        QVERIFY2(keepAlive >= 40000 && keepAlive <= 40000 + realMs,
                 qPrintable(QString::number(keepAlive)));
        // The total runs through all four periods, connected or not: 10 + 20 + 30 + 40 s make
        // 100000 ms.
        QVERIFY2(total >= 100000 && total <= 100000 + realMs, qPrintable(QString::number(total)));
        QCOMPARE(alive.first().fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
    }

private:
    // Where recordThread() writes its result. The test that sets it owns the variable and must set
    // this back to null before it returns.
    QThread** m_recordedThread = nullptr;
    // The ways an attempt can end in healthAttemptOutcomes(). The data rows store them as int,
    // which spares a metatype registration for a private type.
    enum AttemptOutcome
    {
        Authenticated,
        DroppedLater,
        Refused,
        AuthTimeout,
        ConnectFailure,
    };
};

// The TCP channel takes its server from "vevavivodova/key_/CldntfyServerList"
// (the login service is off), so that a test can point it at the loopback
// server.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKCloudNotifyManager,
                                    {{QStringLiteral("vevavivodova/enableTcpLoginService"), false},
                                     debugLogLevel()})

#include "tst_kcloudnotifymanager.moc"
