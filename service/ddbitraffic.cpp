#include "ddbi.h"

// The traffic log is not written yet: requests get no row, searches no profile id.
int TDMDbi::WriteRequestToLog(const QString &, const QDateTime &, int)
{
    return -1;
}

int TDMDbi::WriteSearchRequestToLog(int, int, int, const QString &, int)
{
    return 0;
}

void TDMDbi::CloseOpenTables()
{
}

int TDMDbi::VerifyRecordCountInTraffic()
{
    return 0;
}
