#pragma once

#include "dbdatabase.h"

#include <QHash>
#include <QString>

namespace qv {

struct DbLockState
{
    struct Entry
    {
        int shared = 0;
        bool exclusive = false;
        int fd = -1; // SQLite: the open file description that holds the lock
    };

    DbDatabase::Engine engine = DbDatabase::Engine::SQLite;
    QString lockFilePath;   // SQLite
    QString connectionName; // PostgreSQL
    QHash<QString, Entry> entries;

    // Raises DbErrTableLocked naming the table as `tableName` spells it.
    void acquire(const QString &key, bool exclusive, const QString &tableName);
    void release(const QString &key, bool exclusive);
    // After a new session: the engine's locks of every held entry, taken anew.
    void reacquire();

private:
    bool engineLock(const QString &key, Entry &entry, bool exclusive);
    void engineUnlock(const QString &key, Entry &entry, bool exclusive);
};
} // namespace qv
