// SPDX-License-Identifier: Apache-2.0
#include "descriptorexhaustion.h"

#include <QDir>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace cloud_notify::test {

// Uses up the process's descriptors by lowering RLIMIT_NOFILE and then opening /dev/null until
// open fails. The destructor undoes both steps, guided by m_taken and m_limited, so a constructor
// that stopped halfway is undone too.
DescriptorExhaustion::DescriptorExhaustion()
{
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
        return;
    }
    int highest = 2;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot);
    for (const QString& name : fds) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        if (ok && fd > highest) {
            highest = fd;
        }
    }
    rlimit lowered = m_saved;
    // Room for the descriptor the listing itself held.
    lowered.rlim_cur = rlim_t(highest) + 1;
    // With 9 as the highest descriptor the soft limit becomes 10, which permits 0 to 9. A limit is
    // only ever lowered here, not raised.
    if (lowered.rlim_cur > m_saved.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        return;
    }
    m_limited = true;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // EMFILE is the per-process limit; another error leaves active() false.
            m_active = errno == EMFILE;
            return;
        }
        m_taken.push_back(fd);
    }
}

DescriptorExhaustion::~DescriptorExhaustion()
{
    for (const int fd : m_taken) {
        ::close(fd);
    }
    if (m_limited) {
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
}

} // namespace cloud_notify::test
