#pragma once

// vund-bench --limits: what clients that never finish their messages, and idle clients
// beyond the descriptor limit, cost VundSrv, for two builds of the service in turn.

#include "benchserver.h"

#include <QString>
#include <QStringList>

namespace bench {

struct LimitsBenchOptions
{
    QStringList engines;
    QString workdir;
    Programs programs;       // the service measured ("new")
    QString baselineVundSrv; // another build measured in turn ("old"); none when empty
    PgLogin pg;
    bool fresh = false;
    int rounds = 1; // old and new alternate this many times
};

int runLimitsBench(const LimitsBenchOptions &options);
} // namespace bench
