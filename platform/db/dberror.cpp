#include "dberror.h"

#include <QSqlError>

#include <sqlite3.h>

namespace qv {

DbEngineError::DbEngineError(int code, const QString &message, const QString &tableName)
    : Exception(code, message), m_tableName(tableName)
{}

QString engineErrorSentence(int code, const QString &tableName)
{
    const QString table = tableName.isEmpty() ? QStringLiteral("Tabelle") : QStringLiteral("Tabelle ") + tableName;
    switch (code) {
    case DbErrTableLocked:
        return tableName.isEmpty()
                   ? QStringLiteral(
                       "Die Tabelle wird von einem anderen Programm oder einer anderen Komponente benutzt.")
                   : QStringLiteral("Die Tabelle %1 wird von einem anderen Programm oder einer anderen Komponente "
                                    "benutzt.")
                         .arg(tableName);
    case DbErrEngineBusy:
        return QStringLiteral("Die Datenbank ist gerade von einem anderen Programm gesperrt. Bitte versuchen Sie es "
                              "später noch einmal.");
    case DbErrKeyViolation: return table + QStringLiteral(": Ein Datensatz mit diesem Schlüssel ist schon vorhanden.");
    case DbErrConstraint:
        return table + QStringLiteral(": Ein Wert verletzt eine Regel der Tabelle (zum Beispiel ihren Mindestwert).");
    case DbErrFolderNotFound: return QStringLiteral("Ein Ordner der Datenbank existiert nicht.");
    case DbErrConnectionLost: return QStringLiteral("Die Verbindung zur Datenbank ist verloren");
    case DbErrFileGone:
        return QStringLiteral("Die Datenbankdatei wurde entfernt oder ersetzt. Die Änderungen wurden nicht "
                              "gespeichert.");
    default: return QString();
    }
}

QString DbEngineError::displayText() const
{
    const QString sentence = engineErrorSentence(code(), m_tableName);
    if (sentence.isEmpty())
        return message();
    // The lost connection reads as one sentence with the engine's reason.
    if (code() == DbErrConnectionLost)
        return sentence + QStringLiteral(": ") + message();
    return sentence + QStringLiteral("\n\n") + message();
}

namespace {

int classify(const QSqlError &error, int fallbackCode)
{
    const QString native = error.nativeErrorCode();
    const QString text = error.databaseText();
    // PostgreSQL reports SQLSTATE codes.
    if (native == QLatin1String("23505"))
        return DbErrKeyViolation;
    if (native.startsWith(QLatin1String("23")))
        return DbErrConstraint;
    if (native == QLatin1String("42P01"))
        return DbErrTableNotFound;
    if (native == QLatin1String("55P03") || native == QLatin1String("40P01"))
        return DbErrEngineBusy;
    // 57P01 to 57P03: the server shut the session down (a restart) or is starting up.
    if (native.startsWith(QLatin1String("08")) || native.startsWith(QLatin1String("28"))
        || native == QLatin1String("3D000") || native == QLatin1String("57P01") || native == QLatin1String("57P02")
        || native == QLatin1String("57P03"))
        return DbErrConnect;
    // libpq's own texts for a session whose server went away carry no SQLSTATE.
    if (text.contains(QLatin1String("server closed the connection unexpectedly"))
        || text.contains(QLatin1String("no connection to the server"))
        || text.contains(QLatin1String("terminating connection due to administrator command"))
        || text.contains(QLatin1String("could not receive data from server"))
        || text.contains(QLatin1String("could not send data to server")))
        return DbErrConnect;
    // SQLite reports its result codes; the message tells the kind of constraint.
    if (text.contains(QLatin1String("UNIQUE constraint failed")) || text.contains(QLatin1String("PRIMARY KEY")))
        return DbErrKeyViolation;
    if (text.contains(QLatin1String("constraint failed")))
        return DbErrConstraint;
    if (text.startsWith(QLatin1String("no such table")))
        return DbErrTableNotFound;
    if (native == QLatin1String("5") || native == QLatin1String("6"))
        return DbErrEngineBusy;
    if (error.type() == QSqlError::ConnectionError)
        return DbErrConnect;
    return fallbackCode;
}
} // namespace

DbEngineError DbEngineError::fromSqlError(const QSqlError &error, const QString &context, int fallbackCode)
{
    // Where the driver itself refused the statement (two statements in one text, say),
    // SQLite's own text is that of no error at all: the driver's text tells what went wrong.
    QString text = error.databaseText().trimmed();
    if (text.isEmpty() || text == QLatin1String(sqlite3_errstr(SQLITE_OK)))
        text = error.driverText().trimmed();
    if (!context.isEmpty())
        text = context + QStringLiteral(": ") + text;
    return DbEngineError(classify(error, fallbackCode), text);
}
} // namespace qv
