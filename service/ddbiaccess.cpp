/*
 * Fills the in-memory access table from the join query, and answers address checks and number
 * translations from that table as BuildAccLocalKfg last filled it.
 */
#include "ddbi.h"

#include "numbertranslate.h"

int TDMDbi::BuildAccLocalKfg()
{
    QueAccLocalKfg->close();
    QueAccLocalKfg->setSql(QString::fromLatin1(kAccLocalKfgJoinSql));
    QueAccLocalKfg->open();
    QList<AccLocalKfgRow> rows;
    // recordCount only sizes the reservation; the rows are read by first/next until next returns
    // false.
    rows.reserve(QueAccLocalKfg->recordCount());
    for (bool more = QueAccLocalKfg->first(); more; more = QueAccLocalKfg->next()) {
        QVariantList values;
        for (int i = 0; i < QueAccLocalKfg->fieldCount(); ++i)
            values << QueAccLocalKfg->value(i);
        rows << AccLocalKfgRow::fromValues(values);
    }
    QueAccLocalKfg->close();
    // The old rows are replaced whole, so a check never sees a mix of two builds.
    TabAccLocalKfg.fill(std::move(rows));
    return TabAccLocalKfg.rowCount();
}

int TDMDbi::VerifyRequestIP(const QString &aIpAddress)
{
    return ::VerifyRequestIP(TabAccLocalKfg, aIpAddress, traceSink);
}

QString TDMDbi::NumberToTranslate(const QString &aNumber, int aID)
{
    return ::NumberToTranslate(TabAccLocalKfg, aNumber, aID, traceSink);
}
