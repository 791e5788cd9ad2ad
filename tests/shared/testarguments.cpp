// SPDX-License-Identifier: Apache-2.0
#include "testarguments.h"

#include <cstring>

namespace cloud_notify::test {

TestArguments::TestArguments(int argc, char* argv[], const SettingList& settings, Handler take)
{
    static const char prefix[] = "--setting=";
    // Stored first, so an argument naming the same path is written later.
    for (const Setting& setting : settings) {
        writeSetting(setting);
    }
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], prefix, sizeof(prefix) - 1) == 0) {
            const QString assignment = QString::fromUtf8(argv[i] + sizeof(prefix) - 1);
            const int equals = assignment.indexOf(QLatin1Char('='));
            // "--setting=a/b=c=d" stores "c=d" under "a/b". Without a path or a second equals sign
            // nothing is stored, yet the argument is still dropped.
            if (equals > 0) {
                writeSetting(assignment.left(equals), assignment.mid(equals + 1));
            }
            continue;
        }
        if (i > 0 && take && take(argv[i])) {
            continue;
        }
        m_argv.push_back(argv[i]);
    }
    // Counted before the terminating null is added.
    m_argc = int(m_argv.size());
    m_argv.push_back(nullptr);
}

} // namespace cloud_notify::test
