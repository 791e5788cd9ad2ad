// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kterminationwatcher.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cloud_notify::refserver {

namespace {

// Carries a signal from its handler to the event loop through a pipe: the handler writes the
// signal number as one byte, and a notifier on the read end leads to the Qt signal. The pipe, the
// flag and the saved handlers are globals because a signal handler has no object to work on. The
// watcher that took the flag owns them until its destructor runs.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[3];

extern "C" void onTerminationSignal(int signalNumber)
{
    // Only async-signal-safe work here: one byte into the pipe.
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    (void)written;
}

} // namespace

KTerminationWatcher::KTerminationWatcher(QObject* parent) : QObject(parent)
{
    // exchange() reads and sets the flag in one step, so a second watcher sees true, gets no
    // notifier and leaves the globals alone when destroyed.
    if (g_installed.exchange(true)) {
        return; // another watcher has the signals
    }
    // Non-blocking mode lets the loop in onReadable() end at an empty pipe.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed = false;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KTerminationWatcher::onReadable);
}

KTerminationWatcher::~KTerminationWatcher()
{
    if (!m_notifier) {
        return;
    }
    // The old handlers return before the pipe is closed, since the handler writes to it.
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_installed = false;
}

void KTerminationWatcher::onReadable()
{
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        emit terminationRequested(int(byte));
    }
}

} // namespace cloud_notify::refserver
