#pragma once

// vund-bench --console: what console clients with every trace on cost a telephone's
// look-up, and what the decode trace costs for a long key-value request, measured
// for two VundSrv programs in turn on the same sample (an older build and this one).

#include "benchserver.h"

#include <QList>
#include <QString>

namespace bench {

struct ConsoleBenchOptions
{
    QList<int> consoleClients{0, 20, 200};
    int rounds = 2;
    double seconds = 3;
    int maxRetval = 50;
    int maxRowCount = 50;
    int decodeElements = 16000; // empty attribute names of the key-value request; 0 leaves it out
    QString workdir;
    bool fresh = false;
    Programs programs;    // programs.vundSrv: this build
    QString otherVundSrv; // the program to compare with; empty: this build alone
};

// Prints the figures as a table; 1 when a program did not start.
int runConsoleBench(const ConsoleBenchOptions &options);
} // namespace bench
