// A host in miniature: builds against the installed headers and libraries.
#include <vevavivodova_version.h>

#include <host/kcoreapplication.h>
#include <host/kdcinfoc.h>

#include <cstdio>

int main(int argc, char* argv[])
{
    KCoreApplication app(argc, argv);
    if (!KCoreApplication::current() || !app.getDcInfo()) {
        return 1;
    }
    std::printf("vevavivodova %s\n", VEVAVIVODOVA_VERSION_STRING);
    return 0;
}
