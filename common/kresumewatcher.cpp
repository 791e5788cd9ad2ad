// SPDX-License-Identifier: Apache-2.0
#include "common/kresumewatcher.h"

#include "common/log.h"

#ifdef CLOUDNOTIFY_HAVE_DBUS
#include <QDBusConnection>
#endif

namespace cloud_notify {

namespace {

#ifdef CLOUDNOTIFY_HAVE_DBUS
// Turns logind's sleep announcements into sigResumed(). Each constructor picks a bus connection
// and hands its name to _subscribe(), which hooks up onPrepareForSleep(). Without D-Bus support,
// the constructors do nothing.
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");
#endif

} // namespace

KResumeWatcher::KResumeWatcher(QObject* parent) : QObject(parent)
{
#ifdef CLOUDNOTIFY_HAVE_DBUS
    _subscribe(QDBusConnection::systemBus().name());
#endif
}

KResumeWatcher::KResumeWatcher(const QString& address, QObject* parent) : QObject(parent)
{
#ifdef CLOUDNOTIFY_HAVE_DBUS
    // Qt keeps connections by name for the whole process, so the object's address in hex keeps
    // live watchers apart.
    m_ownConnection = QStringLiteral("vevavivodova-resume-") % QString::number(quintptr(this), 16);
    QDBusConnection::connectToBus(address, m_ownConnection);
    _subscribe(m_ownConnection);
#else
    Q_UNUSED(address);
#endif
}

KResumeWatcher::~KResumeWatcher()
{
#ifdef CLOUDNOTIFY_HAVE_DBUS
    // The system bus connection is shared within the process, so only a connection opened here is
    // closed.
    if (!m_ownConnection.isEmpty()) {
        QDBusConnection::disconnectFromBus(m_ownConnection);
    }
#endif
}

void KResumeWatcher::_subscribe(const QString& connectionName)
{
#ifdef CLOUDNOTIFY_HAVE_DBUS
    QDBusConnection bus(connectionName);
    // A failed connectToBus() also ends up here, leaving m_watching false.
    if (!bus.isConnected()) {
        CN_INFO(QStringLiteral("no system bus, no resume signal"));
        return;
    }
    // The slot is matched by its text at run time: renaming it still compiles, but connect() then
    // returns false.
    m_watching =
        bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(onPrepareForSleep(bool)));
    CN_INFO(CN_ITEM(m_watching));
#else
    Q_UNUSED(connectionName);
#endif
}

void KResumeWatcher::onPrepareForSleep(bool start)
{
    CN_INFO(CN_ITEM(start));
    if (!start) {
        emit sigResumed();
    }
}

} // namespace cloud_notify
