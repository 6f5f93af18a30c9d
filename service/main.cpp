#include "VundSrv.h"

int main(int argc, char **argv)
{
    return VundSrvMain(argc, argv);
}
