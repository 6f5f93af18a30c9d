// Table locks: what "open shared" and "open exclusively" mean on engines that have no
// open tables of their own.
#include "dblocks_p.h"

#include "dbdatabase_p.h"
#include "dberror.h"
#include "dbschema_p.h"

#include <QSqlQuery>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// FNV-1a: a stable number per table name, the same in every program.
quint32 lockNumber(const QString &key)
{
    // Each byte of the name's UTF-8 form is folded into the hash in turn, so the same name gives
    // the same number in every process and on every run.
    quint32 hash = 2166136261u;
    for (char c : key.toUtf8()) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    // Clearing the top bit keeps the number non-negative, both when it is bound as an int for
    // PostgreSQL and when it is used as a byte offset into the lock file.
    return hash & 0x7fffffffu;
}

constexpr int kAdvisoryClass = 0x51564442; // "QVDB"

// The message and the error carry the table name as the caller spelt it; the lower-case key is
// used only for the lock itself.
[[noreturn]] void throwLocked(const QString &tableName)
{
    throw DbEngineError(DbErrTableLocked,
                        QStringLiteral("Table '%1' is in use by another program or component").arg(tableName),
                        tableName);
}
} // namespace

// PostgreSQL takes a session-level advisory lock on the pair (class, name number): the try variant
// answers false at once instead of waiting, and a failed exec also counts as not obtained. SQLite
// locks the single byte at the name's number in the lock file, and the lock lasts as long as the
// descriptor kept in entry.fd.
bool DbLockState::engineLock(const QString &key, Entry &entry, bool exclusive)
{
    if (engine == DbDatabase::Engine::PostgreSQL) {
        QSqlQuery query(QSqlDatabase::database(connectionName, false));
        query.prepare(exclusive ? QStringLiteral("SELECT pg_try_advisory_lock(?, ?)")
                                : QStringLiteral("SELECT pg_try_advisory_lock_shared(?, ?)"));
        query.addBindValue(kAdvisoryClass);
        query.addBindValue(int(lockNumber(key)));
        return query.exec() && query.next() && query.value(0).toBool();
    }
    // Open-file-description locks conflict between every open of the file, also inside
    // one process, and vanish with a program that ends.
    int fd = ::open(lockFilePath.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, kDatabaseFileMode);
    // If the file cannot be opened for writing, a read-only descriptor still allows shared locks;
    // an exclusive write lock on it fails at fcntl, and the table is then reported as locked.
    if (fd < 0)
        fd = ::open(lockFilePath.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw DbEngineError(DbErrGeneral, QStringLiteral("Cannot open lock file '%1'").arg(lockFilePath));
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(lockNumber(key));
    lock.l_len = 1;
    // F_OFD_SETLK never waits: a conflicting lock makes it fail at once, and the descriptor is
    // closed so that nothing stays held.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return false;
    }
    entry.fd = fd;
    return true;
}

void DbLockState::engineUnlock(const QString &key, Entry &entry, bool exclusive)
{
    if (engine == DbDatabase::Engine::PostgreSQL) {
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (!db.isOpen())
            return; // the server dropped the session's locks with the session
        QSqlQuery query(db);
        query.prepare(exclusive ? QStringLiteral("SELECT pg_advisory_unlock(?, ?)")
                                : QStringLiteral("SELECT pg_advisory_unlock_shared(?, ?)"));
        query.addBindValue(kAdvisoryClass);
        query.addBindValue(int(lockNumber(key)));
        query.exec();
        return;
    }
    if (entry.fd >= 0)
        ::close(entry.fd);
    entry.fd = -1;
}

// The counts kept in this process decide first: an exclusive holder blocks every request, and any
// shared holder blocks an exclusive one. Only an exclusive request or the first shared one asks
// the engine. Two shared opens therefore give one engine lock with shared = 2.
void DbLockState::acquire(const QString &key, bool exclusive, const QString &tableName)
{
    Entry &entry = entries[key];
    if (entry.exclusive || (exclusive && entry.shared > 0))
        throwLocked(tableName);
    if (exclusive || entry.shared == 0) {
        if (!engineLock(key, entry, exclusive)) {
            // entries[key] created the entry above; removing it on failure keeps no empty entry
            // behind.
            if (entry.shared == 0 && !entry.exclusive)
                entries.remove(key);
            throwLocked(tableName);
        }
    }
    if (exclusive)
        entry.exclusive = true;
    else
        ++entry.shared;
}

// Each old descriptor is closed before the lock is taken again in the entry's own mode; on
// PostgreSQL the locks of the old session ended with it.
void DbLockState::reacquire()
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        Entry &entry = it.value();
        if (entry.fd >= 0)
            ::close(entry.fd);
        entry.fd = -1;
        if (!engineLock(it.key(), entry, entry.exclusive))
            throwLocked(it.key());
    }
}

// A shared release gives up the engine lock only when the last shared holder goes, and the entry
// is erased once nothing is held.
void DbLockState::release(const QString &key, bool exclusive)
{
    auto it = entries.find(key);
    if (it == entries.end())
        return;
    Entry &entry = it.value();
    if (exclusive) {
        entry.exclusive = false;
        engineUnlock(key, entry, true);
    } else if (--entry.shared == 0) {
        engineUnlock(key, entry, false);
    }
    if (!entry.exclusive && entry.shared <= 0)
        entries.erase(it);
}

DbTableLock::DbTableLock(std::shared_ptr<DbLockState> state, QString key, bool exclusive)
    : m_state(std::move(state)), m_key(std::move(key)), m_exclusive(exclusive)
{}

// Destroying the lock object is the only release, so the table stays locked exactly as long as the
// object lives; the shared_ptr keeps the state alive until then.
DbTableLock::~DbTableLock()
{
    m_state->release(m_key, m_exclusive);
}

std::unique_ptr<DbTableLock> DbDatabase::lockTable(const QString &tableName, bool exclusive)
{
    if (!isConnected())
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected"));
    // Keying by the lower-case name makes "Kunden" and "KUNDEN" meet on the same entry and the
    // same engine lock.
    const QString key = schema::tableKey(tableName);
    m_locks->acquire(key, exclusive, tableName);
    return std::make_unique<DbTableLock>(m_locks, key, exclusive);
}
} // namespace qv
