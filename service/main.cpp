#include "VundSrv.h"

#include <sys/resource.h>

// Every LDAP client holds a descriptor while it is connected; the usual soft limit of
// 1024 would turn clients away long before the service is busy.
static void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int main(int argc, char **argv)
{
    raiseDescriptorLimit();
    return VundSrvMain(argc, argv);
}
