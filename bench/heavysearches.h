#pragma once

// vund-bench --heavy: searches that cost the service memory (a request naming one
// attribute thousands of times, clients that never read a full search, one full search
// of a million persons read to the end), the old and the new service taking turns on
// the same samples, with the resident size before, at the peak and 10 s after each load.

#include "benchserver.h"

#include <QString>
#include <QStringList>

namespace bench {

struct HeavyOptions
{
    QStringList engines;
    QString workdir;
    Programs programs;  // programs.vundSrv: the new service
    QString oldVundSrv; // the service to compare with; empty: only the new one
    PgLogin pg;
    int rounds = 1;      // old and new alternate this many times per load
    bool million = true; // the 1,000,000-person load (its sample takes a while to make)
};

// Prints one line per measurement as it goes and a markdown table at the end (to the
// file when markdown is not empty). Returns the exit code.
int runHeavySearches(const HeavyOptions &options, const QString &markdown);
} // namespace bench
