// SPDX-License-Identifier: Apache-2.0
#pragma once

// The cloud settings store (KLUMCloudSettings) of the running test process:
// values written by a test and read back.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

namespace cloud_notify::test {

// One value of the store: its path ("group/key") and the value.
using Setting = QPair<QString, QVariant>;
using SettingList = QList<Setting>;

// The log threshold at which debug lines are written, and so can be captured.
// The library reads it once per process, before its first log line.
Setting debugLogLevel();

// Stores `value` at `path`, or removes `path` when `value` is invalid, and
// writes the store to disk.
void writeSetting(const QString& path, const QVariant& value);
void writeSetting(const Setting& setting);

// A stored value as an integer, or `defaultValue` when there is none or it is
// not a number.
int storedInt(const QString& path, int defaultValue);
// A stored value as a boolean, or `defaultValue` when there is none.
bool storedBool(const QString& path, bool defaultValue);

} // namespace cloud_notify::test
