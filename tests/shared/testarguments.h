// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command line of a test process whose read-once settings differ between
// runs of one executable. Before the application object exists it stores the
// given settings, then, in the order given, every
// "--setting=<path>=<value>" argument and every argument the handler takes,
// and keeps the other arguments (the program name first) for the application
// and Qt Test.

#include "testsettings.h"

#include <vector>

namespace cloud_notify::test {

class TestArguments
{
public:
    // Takes an argument of the test's own (it may store settings with
    // writeSetting()); returns false for any other argument.
    using Handler = bool (*)(const char* argument);

    TestArguments(int argc, char* argv[], const SettingList& settings, Handler take = nullptr);
    TestArguments(const TestArguments&) = delete;
    TestArguments& operator=(const TestArguments&) = delete;

    // The arguments that are left; the count may be changed by the
    // application object, which keeps a reference to it.
    int& argc() { return m_argc; }
    char** argv() { return m_argv.data(); }

private:
    std::vector<char*> m_argv; // followed by a null pointer
    int m_argc = 0;
};

} // namespace cloud_notify::test
