// SPDX-License-Identifier: Apache-2.0
#include "host/krotatingfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Appends text to a file through a descriptor and cuts it at line ends to respect the size cap.
// write() opens the file on demand, then loops: it measures the file, takes the whole lines that
// fit, and rotates when none do. Rotation closes and reopens the file, so the next round measures
// the new one. A failed open sets m_openFailed, which blocks writing until setPath() clears it.
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

KRotatingFile::KRotatingFile(qint64 maxBytes, int keptFiles)
    : m_maxBytes(maxBytes > 0 ? maxBytes : 1), m_keptFiles(keptFiles > 0 ? keptFiles : 0)
{}

KRotatingFile::~KRotatingFile()
{
    _close();
}

void KRotatingFile::setPath(const QString& path)
{
    _close();
    m_path = path;
    m_openFailed = false;
    m_error.clear();
}

QString KRotatingFile::rotatedPath(const QString& path, int index)
{
    return path + QLatin1Char('.') + QString::number(index);
}

bool KRotatingFile::write(const char* data, qint64 size)
{
    if (size <= 0) {
        return true;
    }
    if (m_path.isEmpty() || m_openFailed) {
        return false;
    }
    if (m_fd < 0 && !_open(true, false)) {
        return false;
    }
    while (size > 0) {
        const qint64 current = _currentSize();
        const qint64 room = m_maxBytes - current;
        // The longest run of whole lines that still fits.
        qint64 take = 0;
        if (room >= size) {
            take = size;
        } else if (room > 0) {
            // With room for 10 bytes and lines of 4 and 9 bytes waiting, the last line end within
            // reach is at index 3, so take is 4 and the second line is left for the next round.
            const void* end = memrchr(data, '\n', size_t(room));
            if (end) {
                take = static_cast<const char*>(end) - data + 1;
            }
        }
        if (take == 0) {
            // Only a file that holds something is rotated. An empty one takes the line whole, or
            // an overlong line would rotate forever.
            if (current > 0) {
                if (!_rotate()) {
                    return false;
                }
                continue;
            }
            // One line longer than the cap: it goes whole into the fresh file.
            const void* end = memchr(data, '\n', size_t(size));
            take = end ? static_cast<const char*>(end) - data + 1 : size;
        }
        qint64 written = 0;
        while (written < take) {
            const ssize_t n = ::write(m_fd, data + written, size_t(take - written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write that returns 0 sets no errno, so a full disk is reported for it.
                m_error = errnoText(n < 0 ? errno : ENOSPC);
                return false;
            }
            written += n;
        }
        data += take;
        size -= take;
    }
    return true;
}

bool KRotatingFile::_open(bool makeFolders, bool truncate)
{
    if (makeFolders) {
        QDir().mkpath(QFileInfo(m_path).absolutePath());
    }
    // O_APPEND puts each write at the current end of the file, even when another process has
    // appended since.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) {
        flags |= O_TRUNC;
    }
    int fd;
    do {
        fd = ::open(QFile::encodeName(m_path).constData(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_error = errnoText(errno);
        m_openFailed = true;
        return false;
    }
    m_fd = fd;
    return true;
}

void KRotatingFile::_close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

qint64 KRotatingFile::_currentSize()
{
    struct stat info;
    return ::fstat(m_fd, &info) == 0 ? qint64(info.st_size) : 0;
}

// The current file moves to "<path>.1" after the older ones moved up by one
// (rename replaces the oldest). When the current file cannot be moved it is
// emptied instead: the cap holds even where the folder refuses renames.
bool KRotatingFile::_rotate()
{
    _close();
    const QByteArray current = QFile::encodeName(m_path);
    bool moved = false;
    if (m_keptFiles > 0) {
        // From the highest index down, so that no file is overwritten before it has moved: with 3
        // kept, ".2" becomes ".3", then ".1" becomes ".2".
        for (int index = m_keptFiles - 1; index >= 1; --index) {
            ::rename(QFile::encodeName(rotatedPath(m_path, index)).constData(),
                     QFile::encodeName(rotatedPath(m_path, index + 1)).constData());
        }
        moved = ::rename(current.constData(),
                         QFile::encodeName(rotatedPath(m_path, 1)).constData()) == 0;
    }
    // With no kept files nothing is moved, so the file is emptied in place.
    return _open(false, !moved);
}
