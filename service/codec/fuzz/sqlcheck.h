#pragma once

#include "ldap2sql.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstdlib>

// The mapping the fuzzers translate with; "'person'" is a constant column.
inline const QStringList &fuzzAttributes()
{
    static const QStringList names{"cn", "sn", "telephoneNumber", "objectClass", "tel"};
    return names;
}

inline const QStringList &fuzzFields()
{
    static const QStringList fields{"s.Name", "s.Name", "s.Telefon", "'person'", "s.Telefon"};
    return fields;
}

// Fails the run unless every character outside the string literals of the
// condition was written by the translation: no client text outside its literal.
inline void checkCondition(const QString &sql)
{
    if (sql.contains(QChar(0)))
        std::abort();
    QString outside;
    bool inLiteral = false;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (!inLiteral) {
            if (c == QLatin1Char('\'')) {
                inLiteral = true;
                outside += QLatin1Char('L');
            } else {
                outside += c;
            }
        } else if (c == QLatin1Char('\'')) {
            if (i + 1 < sql.size() && sql.at(i + 1) == QLatin1Char('\''))
                ++i; // doubled quote inside the literal
            else
                inLiteral = false;
        }
    }
    if (inLiteral)
        std::abort();
    static const QRegularExpression written(
        QStringLiteral("^(?:UPPER\\(|\\(|\\)| LIKE | AND | OR | NOT | >= | <= | |s\\.Name|s\\.Telefon|L)*$"));
    if (!written.match(outside).hasMatch())
        std::abort();
}

inline void translateAndCheck(const QStringList &requested, const TLdapFilter &filter, TTraceSink *trace)
{
    if (const auto sql = TranslateLDAP2SQL(requested, filter, fuzzAttributes(), fuzzFields(), trace))
        checkCondition(*sql);
}
