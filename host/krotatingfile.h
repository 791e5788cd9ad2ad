// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

// A file of text lines that is kept below a size cap: when a write would take
// the file past the cap, the file becomes "<path>.1" (an older "<path>.1"
// becomes "<path>.2", and so on up to the kept count; the oldest is dropped)
// and writing goes on in a fresh file. Lines are never split between files
// and never dropped to make room: a line longer than the cap alone goes into
// a fresh file of its own.
//
// The file is opened at the first write (its folders are made then) and held
// open. An open that fails is not tried again until the path is set again, so
// a file that cannot be written costs nothing per line. The size is the
// file's own (fstat before each write), so several processes appending to one
// file keep it near the cap too (each rotates what it finds; lines they write
// between one's check and its write may take the file a little past it).
//
// Not thread-safe: the owner serializes the calls.
class KRotatingFile
{
public:
    KRotatingFile(qint64 maxBytes, int keptFiles);
    ~KRotatingFile();
    KRotatingFile(const KRotatingFile&) = delete;
    KRotatingFile& operator=(const KRotatingFile&) = delete;

    // Closes the current file; the next write opens `path`. An empty path
    // writes nowhere.
    void setPath(const QString& path);
    const QString& path() const { return m_path; }

    // Appends `data`, whole lines ending in '\n' (a last part without one
    // counts as a line). False when not all of it was written: no path, the
    // file cannot be opened (see openFailed()) or a write failed.
    bool write(const char* data, qint64 size);

    bool isOpen() const { return m_fd >= 0; }
    // The last open failed; nothing is written until setPath().
    bool openFailed() const { return m_openFailed; }
    // Why the last open or write failed.
    QString errorString() const { return m_error; }

    qint64 maxBytes() const { return m_maxBytes; }
    int keptFiles() const { return m_keptFiles; }
    // "<path>.<index>", index from 1 (the newest rotated file).
    static QString rotatedPath(const QString& path, int index);

private:
    bool _open(bool makeFolders, bool truncate);
    void _close();
    bool _rotate();
    qint64 _currentSize();

    const qint64 m_maxBytes;
    const int m_keptFiles;
    QString m_path;
    int m_fd = -1;
    bool m_openFailed = false;
    QString m_error;
};
