#include "pgstatement_p.h"

#include <QSqlDriver>
#include <QVariant>

#include <libpq-fe.h>

#include <memory>

namespace qv::postgres {

namespace {

PGconn *connectionHandle(const QSqlDatabase &connection)
{
    const QVariant handle = connection.driver() ? connection.driver()->handle() : QVariant();
    // The driver's handle names the type as libpq declares it or as the compiler spells it.
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn *const *>(handle.constData());
}

QSqlError statementError(const char *message, const char *sqlState)
{
    const QString code = QString::fromLatin1(sqlState ? sqlState : "");
    QString text = QString::fromUtf8(message ? message : "");
    if (!code.isEmpty())
        text += QStringLiteral("(%1)").arg(code);
    return QSqlError(QStringLiteral("QPSQL: Unable to create query"), text, QSqlError::StatementError, code);
}
} // namespace

std::optional<QSqlError> refuseMoreThanOneStatement(const QSqlDatabase &connection, const QString &sql)
{
    // Without a semicolon the server's grammar cannot split the text.
    if (!sql.contains(QLatin1Char(';')))
        return std::nullopt;
    PGconn *conn = connectionHandle(connection);
    if (!conn)
        return statementError("the statement cannot be checked: no PostgreSQL connection", nullptr);
    // The unnamed statement: the next simple query (the search itself) discards it.
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQprepare(conn, "", sql.toUtf8().constData(), 0, nullptr), &PQclear);
    if (!result)
        return statementError(PQerrorMessage(conn), nullptr);
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK)
        return std::nullopt;
    return statementError(PQresultErrorMessage(result.get()), PQresultErrorField(result.get(), PG_DIAG_SQLSTATE));
}
} // namespace qv::postgres
