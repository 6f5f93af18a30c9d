/*
 * Gives row-by-row navigation and editing over one SQL table, plus an optional grid model over the
 * same table. open() takes the table's stored definition and columns from the database and takes a
 * lock; the first row is read only when it is first needed. Moves read one row at a time by the
 * engine's row id (SQLite rowid, PostgreSQL ctid as text) in the order of the primary index. A
 * list of all row ids (the walk) is loaded only when a move needs neighbours, and locate and post
 * drop it. Edit and insert collect the set columns in m_changed, and post() writes them with
 * UPDATE or INSERT and then reads the stored row back.
 */
#include "dbtable.h"

#include "dbdatabase_p.h"
#include "dberror.h"
#include "dbschema_p.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlTableModel>

namespace qv {

namespace {

bool isPostgres(const DbDatabase *database)
{
    return database->engine() == DbDatabase::Engine::PostgreSQL;
}

// Selected as qv_rowid. On PostgreSQL the ctid is cast to text so that it can be bound back
// through CAST(? AS tid) in rowIdWhere.
QString rowIdColumn(const DbDatabase *database)
{
    return isPostgres(database) ? QStringLiteral("CAST(ctid AS TEXT)") : QStringLiteral("rowid");
}

// Returns a field's declared default as a typed value. It is invalid when there is no default, and
// for auto-increment fields, which the engine numbers. For example, an Integer field with default
// "7" gives the int 7; DateTime defaults are parsed as ISO with milliseconds.
QVariant defaultOf(const FieldDef &field)
{
    if (field.defaultValue.isEmpty() || field.type == FieldType::AutoInc)
        return QVariant();
    switch (field.type) {
    case FieldType::Integer: return field.defaultValue.toInt();
    case FieldType::LargeInt: return field.defaultValue.toLongLong();
    case FieldType::DateTime: return QDateTime::fromString(field.defaultValue, Qt::ISODateWithMs);
    default: return field.defaultValue;
    }
}

// The model of data-bound grids. On SQLite the engine does not tell a query's size, so a
// plain table model holds only the rows fetched so far (the first 256) until someone asks
// for more: grids, navigators and the traffic tree would count and walk a part of the
// table. This one reads every row at each select, inside one reset, so that views see the
// whole table at once instead of a reset followed by a row insertion per fetched chunk.
class WholeTableModel : public QSqlTableModel
{
public:
    WholeTableModel(DbTable *table, const QSqlDatabase &db) : QSqlTableModel(table, db), m_table(table) {}

    // The engine numbers an auto-increment field: no grid cell edits it, and an inserted
    // row leaves it out of its insert.
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags result = QSqlTableModel::flags(index);
        if (index.isValid()) {
            // The column's name is looked up in the table's definition; columns without a
            // definition stay editable.
            const FieldDef *field = m_table->fieldDef(record().fieldName(index.column()));
            if (field && field->type == FieldType::AutoInc)
                result &= ~Qt::ItemIsEditable;
        }
        return result;
    }

    bool select() override
    {
        // The reset is opened here and the base select's own signals are blocked, so views see a
        // single reset that covers every fetched row.
        beginResetModel();
        bool selected = false;
        {
            const QSignalBlocker quiet(this);
            selected = QSqlTableModel::select();
            // Fetches chunk after chunk until the engine reports no more rows.
            while (selected && canFetchMore())
                fetchMore();
        }
        endResetModel();
        return selected;
    }

private:
    DbTable *m_table;
};
} // namespace

DbTable::DbTable(DbDatabase *database, const QString &tableName, QObject *parent)
    : QObject(parent), m_database(database), m_tableName(tableName)
{
    // Registers with the database as one of its data sets; the destructor undoes this.
    if (m_database)
        DbDatabasePrivate::registerDataSet(*m_database, this);
}

DbTable::~DbTable()
{
    close();
    if (m_database)
        DbDatabasePrivate::unregisterDataSet(*m_database, this);
}

void DbTable::setTableName(const QString &name)
{
    // open() built the SQL, the columns and the lock from this name, so the name can change only
    // while the table is closed.
    if (m_open)
        throw DbEngineError(DbErrState,
                            QStringLiteral("Cannot change the name of the open table '%1'").arg(m_tableName));
    m_tableName = name;
}

void DbTable::setExclusive(bool exclusive)
{
    // The lock was taken with this flag at open().
    if (m_open)
        throw DbEngineError(DbErrState,
                            QStringLiteral("Cannot change the access of the open table '%1'").arg(m_tableName));
    m_exclusive = exclusive;
}

void DbTable::setReadOnly(bool readOnly)
{
    if (m_open)
        throw DbEngineError(DbErrState,
                            QStringLiteral("Cannot change the access of the open table '%1'").arg(m_tableName));
    m_readOnly = readOnly;
}

bool DbTable::exists() const
{
    return m_database && m_database->tableExists(m_tableName);
}

void DbTable::open()
{
    if (m_open)
        return;
    if (!m_database || !m_database->isConnected())
        throw DbEngineError(DbErrNotConnected, QStringLiteral("%1: database is not connected").arg(m_tableName));
    // tableInfo gives whether the table exists, its stored definition when there is one, and the
    // engine's record of its columns.
    const DbTableInfo &info = DbDatabasePrivate::tableInfo(*m_database, m_tableName);
    if (!info.exists)
        throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(m_tableName));
    // A table without a stored definition gets an empty one under its name. With no primary index,
    // the order falls back to rowid on SQLite and to none on PostgreSQL.
    m_openDefinition = info.definition ? *info.definition : TableDef{m_tableName, {}, {}};
    m_columns = info.columns;
    m_lock = DbDatabasePrivate::lockTable(*m_database, m_tableName, m_exclusive);
    m_open = true;
    // The SELECT and ORDER BY texts are built once per open, from the definition just taken.
    m_selectSql = selectSql();
    m_orderSql = orderSql();
    m_rowState = State::Browse;
    m_walk.clear();
    m_walkPos = -1;
    // No row is read yet: m_rowPending defers the read to ensureRow(), so opening runs no query
    // until a value, eof or a move needs the row.
    m_row = m_columns;
    m_hasRow = false;
    m_eof = false;
    m_bof = true;
    m_rowPending = true;
    m_savedPending = false;
    if (m_model)
        prepareModel();
    emit opened();
    emit stateChanged();
    emit rowChanged();
}

void DbTable::close()
{
    if (!m_open)
        return;
    // Pending grid changes are dropped, not written.
    if (m_model) {
        m_model->revertAll();
        m_model->clear();
    }
    m_open = false;
    m_rowState = State::Inactive;
    m_hasRow = false;
    m_eof = true;
    m_rowPending = false;
    m_savedPending = false;
    m_row = QSqlRecord();
    m_changed.clear();
    m_walk.clear();
    m_walkPos = -1;
    m_bof = true;
    m_lock.reset();
    emit closed();
    emit stateChanged();
    emit rowChanged();
}

DbTable::State DbTable::state() const
{
    if (!m_open)
        return State::Inactive;
    // Edit or Insert of the current row takes precedence. Otherwise a grid model with unsubmitted
    // changes makes the table report Edit.
    if (m_rowState != State::Browse)
        return m_rowState;
    return m_model && m_model->isDirty() ? State::Edit : State::Browse;
}

void DbTable::requireOpen(const char *operation) const
{
    if (!m_open)
        throw DbEngineError(DbErrState,
                            QStringLiteral("%1: table '%2' is not open").arg(QLatin1String(operation), m_tableName));
}

void DbTable::requireEditing(const char *operation) const
{
    requireOpen(operation);
    if (m_rowState != State::Edit && m_rowState != State::Insert)
        throw DbEngineError(
            DbErrState,
            QStringLiteral("%1: table '%2' is not in edit or insert mode").arg(QLatin1String(operation), m_tableName));
}

void DbTable::requireWritable(const char *operation) const
{
    requireOpen(operation);
    if (m_readOnly)
        throw DbEngineError(DbErrState,
                            QStringLiteral("%1: table '%2' is read-only").arg(QLatin1String(operation), m_tableName));
}

// Like a data set leaving edit mode before it moves: pending changes are posted.
void DbTable::checkBrowseMode()
{
    if (m_rowState == State::Edit || m_rowState == State::Insert) {
        // An edit with no changed field is cancelled instead of posted, so nothing is written. An
        // insert is always posted, even with no field set, which writes a row of engine defaults.
        if (m_changed.isEmpty() && m_rowState == State::Edit)
            cancel();
        else
            post();
    }
}

bool DbTable::hasField(const QString &name) const
{
    // The name is compared after sqlName() maps it, as the columns record holds it.
    return m_open && m_columns.indexOf(m_database->sqlName(name)) >= 0;
}

QStringList DbTable::fieldNames() const
{
    QStringList names;
    for (int i = 0; i < m_columns.count(); ++i) {
        // Reports the defined spelling of each column where the definition has one, else the
        // engine's column name, in column order.
        const FieldDef *def = m_openDefinition.field(m_columns.fieldName(i));
        names << (def ? def->name : m_columns.fieldName(i));
    }
    return names;
}

void DbTable::loadDefinition()
{
    if (!m_database)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("%1: no database").arg(m_tableName));
    m_definition = m_database->tableDefinition(m_tableName);
}

void DbTable::createTable()
{
    if (!m_database)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("%1: no database").arg(m_tableName));
    // Builds from the definition held in m_definition, under this table's current name.
    TableDef def = m_definition;
    def.name = m_tableName;
    m_database->createTable(def);
}

void DbTable::alterTable()
{
    // Altering works on the stored table, so it is refused while this object has the table open.
    if (m_open)
        throw DbEngineError(DbErrState, QStringLiteral("Table '%1' must be closed to be altered").arg(m_tableName));
    if (!m_database)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("%1: no database").arg(m_tableName));
    TableDef def = m_definition;
    def.name = m_tableName;
    m_database->alterTable(def);
}

QString DbTable::orderSql() const
{
    // Orders by the primary index's fields, each marked DESC when listed in descFields (compared
    // case-insensitively). For example, fields {Id, Stamp} with Stamp descending give ORDER BY Id,
    // Stamp DESC, with the names quoted by the database.
    const IndexDef *primary = m_openDefinition.primaryIndex();
    if (!primary)
        return isPostgres(m_database) ? QString() : QStringLiteral(" ORDER BY rowid");
    QStringList columns;
    for (const QString &field : primary->fields) {
        QString column = m_database->quotedName(field);
        if (primary->descFields.contains(field, Qt::CaseInsensitive))
            column += QStringLiteral(" DESC");
        columns << column;
    }
    return QStringLiteral(" ORDER BY ") + columns.join(QStringLiteral(", "));
}

QString DbTable::selectSql() const
{
    // The row id comes first as qv_rowid, then every column; takeRow relies on this position.
    return QStringLiteral("SELECT %1 AS qv_rowid, * FROM %2")
        .arg(rowIdColumn(m_database), m_database->quotedName(m_tableName));
}

QString DbTable::rowIdWhere() const
{
    // The text ctid read through rowIdColumn is cast back to tid for the comparison.
    return isPostgres(m_database) ? QStringLiteral(" WHERE ctid = CAST(? AS tid)") : QStringLiteral(" WHERE rowid = ?");
}

std::shared_ptr<QSqlQuery> DbTable::run(const QString &sql, const QVariantList &binds) const
{
    try {
        return DbDatabasePrivate::runPrepared(*m_database, sql, binds, m_tableName);
    } catch (DbEngineError &error) {
        error.setTableName(m_tableName);
        throw;
    }
}

DbEngineError DbTable::modelError() const
{
    DbEngineError error = DbDatabasePrivate::failure(*m_database, m_model->lastError(), m_tableName);
    error.setTableName(m_tableName);
    return error;
}

// The engine row id first, then the table's columns.
void DbTable::takeRow(const QSqlRecord &record)
{
    // Column 0 is qv_rowid, from selectSql or a RETURNING clause, and column i+1 maps to column i
    // of m_columns.
    m_rowId = record.value(0);
    m_row = m_columns;
    for (int i = 0; i < m_row.count(); ++i)
        m_row.setValue(i, record.value(i + 1));
    m_hasRow = true;
}

bool DbTable::readRow(const QString &whereSql, const QVariantList &binds)
{
    // LIMIT 1 together with the table order picks the first matching row in that order. When
    // nothing matches, m_row and m_rowId keep their old values.
    const auto query = run(m_selectSql + whereSql + m_orderSql + QStringLiteral(" LIMIT 1"), binds);
    const bool found = query->next();
    if (found)
        takeRow(query->record());
    query->finish();
    return found;
}

// The first row of a freshly opened table, read when it is first needed.
void DbTable::ensureRow() const
{
    if (!m_rowPending)
        return;
    // The cast is needed because the deferred first read runs behind const accessors such as eof()
    // and value().
    auto *self = const_cast<DbTable *>(this);
    self->m_rowPending = false;
    self->m_hasRow = self->readRow(QString(), {});
    self->m_eof = !m_hasRow;
}

bool DbTable::eof() const
{
    ensureRow();
    return m_eof;
}

void DbTable::loadWalk()
{
    // Reads every row id in table order; next, prior, last and remove index into this list.
    const auto query =
        run(QStringLiteral("SELECT %1 FROM %2").arg(rowIdColumn(m_database), m_database->quotedName(m_tableName))
            + m_orderSql);
    m_walk.clear();
    while (query->next())
        m_walk << query->value(0);
    query->finish();
}

int DbTable::recordCount() const
{
    requireOpen("RecordCount");
    // Counts in the engine, so the count does not depend on the walk or on any grid model.
    const auto query = run(QStringLiteral("SELECT COUNT(*) FROM %1").arg(m_database->quotedName(m_tableName)));
    const int count = query->next() ? query->value(0).toInt() : 0;
    query->finish();
    return count;
}

bool DbTable::first()
{
    requireOpen("First");
    checkBrowseMode();
    // The walk of row ids is loaded only when next() needs it: opening a long table
    // (the traffic log) reads one row.
    m_walk.clear();
    m_walkPos = -1;
    // The pending deferred read is replaced by the explicit read below.
    m_rowPending = false;
    m_row = m_columns;
    m_hasRow = readRow(QString(), {});
    m_eof = !m_hasRow;
    m_bof = true;
    emit rowChanged();
    return m_hasRow;
}

bool DbTable::next()
{
    requireOpen("Next");
    checkBrowseMode();
    ensureRow();
    // A negative position with a current row also follows first(), which leaves the walk unloaded.
    if (m_walkPos < 0 && m_hasRow) {
        // After a locate: continue from the located row.
        loadWalk();
        m_walkPos = m_walk.indexOf(m_rowId);
    }
    // Skips row ids whose row can no longer be read. When the end is reached, eof is set but the
    // current row and its values stay as they were.
    while (++m_walkPos < m_walk.size()) {
        if (readRow(rowIdWhere(), {m_walk[m_walkPos]})) {
            m_eof = false;
            m_bof = false;
            emit rowChanged();
            return true;
        }
    }
    // Parking the position past the end keeps a further next() from loading the walk again.
    m_walkPos = m_walk.size();
    m_eof = true;
    return false;
}

// Position of the current row in the walk of row ids, loading the walk when a move,
// post or locate dropped it; -1 without a current row.
qsizetype DbTable::currentWalkPos()
{
    ensureRow();
    if (!m_hasRow)
        return -1;
    // The walk is reloaded when it is missing, out of range, or no longer holds the current row at
    // the cached position, for example after a post cleared it.
    if (m_walkPos < 0 || m_walkPos >= m_walk.size() || m_walk[m_walkPos] != m_rowId) {
        loadWalk();
        m_walkPos = m_walk.indexOf(m_rowId);
    }
    return m_walkPos;
}

bool DbTable::readWalkRow(qsizetype pos)
{
    // Fails without moving when the row at pos is gone; the callers then try the next position.
    if (!readRow(rowIdWhere(), {m_walk[pos]}))
        return false;
    m_walkPos = pos;
    m_rowPending = false;
    m_eof = false;
    m_bof = false;
    return true;
}

bool DbTable::prior()
{
    requireOpen("Prior");
    checkBrowseMode();
    const qsizetype pos = currentWalkPos();
    // Walks back from the current position and skips rows that vanished. At the start it sets bof
    // and keeps the current row.
    for (qsizetype i = pos - 1; i >= 0; --i) {
        if (readWalkRow(i)) {
            emit rowChanged();
            return true;
        }
    }
    m_bof = true;
    return false;
}

bool DbTable::last()
{
    requireOpen("Last");
    checkBrowseMode();
    m_rowPending = false;
    // Always reloads the walk, so last() also sees rows added since the walk was taken.
    loadWalk();
    for (qsizetype i = m_walk.size() - 1; i >= 0; --i) {
        if (readWalkRow(i)) {
            // eof is set while on the last row itself, unlike next(), which sets it only when a
            // move past the end fails.
            m_eof = true;
            emit rowChanged();
            return true;
        }
    }
    // An empty table, or one in which every walked row vanished, leaves no current row with both
    // ends set.
    m_hasRow = false;
    m_row = m_columns;
    m_eof = true;
    m_bof = true;
    emit rowChanged();
    return false;
}

bool DbTable::hasCurrentRow() const
{
    if (!m_open)
        return false;
    ensureRow();
    return m_hasRow;
}

bool DbTable::bof() const
{
    return m_bof;
}

bool DbTable::locate(const QString &fieldName, const QVariant &value)
{
    requireOpen("Locate");
    checkBrowseMode();
    // The field must be one of the open columns. The value is bound as a parameter; a null value
    // is matched with IS NULL, because = NULL matches no row.
    if (m_columns.indexOf(m_database->sqlName(fieldName)) < 0)
        throw DbEngineError(DbErrFieldNotFound,
                            QStringLiteral("Field '%1' not found in '%2'").arg(fieldName, m_tableName));
    const QString column = m_database->quotedName(fieldName);
    const bool found = value.isNull() ? readRow(QStringLiteral(" WHERE %1 IS NULL").arg(column), {})
                                      : readRow(QStringLiteral(" WHERE %1 = ?").arg(column), {value});
    // A found row drops the walk, and the next move rebuilds it around this row. When nothing is
    // found, the current row stays.
    if (found) {
        m_rowPending = false;
        m_walkPos = -1;
        m_walk.clear();
        m_eof = false;
        m_bof = false;
        emit rowChanged();
    }
    return found;
}

QVariant DbTable::typed(const QString &fieldName, const QVariant &raw) const
{
    if (raw.isNull())
        return QVariant();
    const FieldDef *field = m_openDefinition.field(fieldName);
    if (!field)
        return raw;
    // Converts the stored value to the field's declared type. DateTime values that arrive as text
    // are parsed as ISO with milliseconds; fields without a definition keep the engine's value.
    switch (field->type) {
    case FieldType::String:
    case FieldType::Memo: return raw.toString();
    case FieldType::Integer:
    case FieldType::AutoInc: return raw.toInt();
    case FieldType::LargeInt: return raw.toLongLong();
    case FieldType::DateTime:
        return raw.typeId() == QMetaType::QDateTime
                   ? raw
                   : QVariant(QDateTime::fromString(raw.toString(), Qt::ISODateWithMs));
    }
    return raw;
}

QVariant DbTable::value(const QString &fieldName) const
{
    requireOpen("FieldByName");
    ensureRow();
    const int index = m_row.indexOf(m_database->sqlName(fieldName));
    if (index < 0)
        throw DbEngineError(DbErrFieldNotFound,
                            QStringLiteral("Field '%1' not found in '%2'").arg(fieldName, m_tableName));
    return typed(fieldName, m_row.value(index));
}

void DbTable::setValue(const QString &fieldName, const QVariant &value)
{
    requireEditing("SetFieldValue");
    const int index = m_row.indexOf(m_database->sqlName(fieldName));
    if (index < 0)
        throw DbEngineError(DbErrFieldNotFound,
                            QStringLiteral("Field '%1' not found in '%2'").arg(fieldName, m_tableName));
    // Each column enters m_changed once, in the order it was first set; post() writes only these
    // columns.
    m_row.setValue(index, value);
    const QString column = m_row.fieldName(index);
    if (!m_changed.contains(column))
        m_changed << column;
    emit valueChanged(fieldName);
}

void DbTable::edit()
{
    requireWritable("Edit");
    // When already editing or inserting, the call does nothing, and the saved copy stays the one
    // taken before the first change.
    if (m_rowState == State::Edit || m_rowState == State::Insert)
        return;
    ensureRow();
    if (!m_hasRow)
        throw DbEngineError(DbErrState, QStringLiteral("Edit: table '%1' has no current row").arg(m_tableName));
    // cancel() restores this saved copy.
    m_savedRow = m_row;
    m_changed.clear();
    m_rowState = State::Edit;
    emit stateChanged();
}

void DbTable::insert()
{
    requireWritable("Insert");
    checkBrowseMode();
    // The deferred-read flag and the current row are saved, so cancel() returns to the row shown
    // before the insert, whether it had been read yet or not.
    m_savedPending = m_rowPending;
    m_rowPending = false;
    m_savedRow = m_hasRow ? m_row : QSqlRecord();
    m_row = m_columns;
    for (int i = 0; i < m_row.count(); ++i) {
        const FieldDef *field = m_openDefinition.field(m_row.fieldName(i));
        // The row shows the declared defaults, but only columns set through setValue go into the
        // INSERT; the engine fills the others.
        m_row.setValue(i, field ? defaultOf(*field) : QVariant());
    }
    m_changed.clear();
    m_rowState = State::Insert;
    emit stateChanged();
    emit rowChanged();
}

void DbTable::postInsert()
{
    QStringList columns;
    QStringList marks;
    QVariantList binds;
    for (const QString &column : std::as_const(m_changed)) {
        columns << m_database->quotedName(column);
        marks << QStringLiteral("?");
        binds << m_row.value(column);
    }
    QString sql = QStringLiteral("INSERT INTO %1").arg(m_database->quotedName(m_tableName));
    // With no changed column the insert uses DEFAULT VALUES.
    sql += columns.isEmpty() ? QStringLiteral(" DEFAULT VALUES")
                             : QStringLiteral(" (%1) VALUES (%2)")
                                   .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    // The row as stored: the engine numbered it, filled defaults and cut its texts.
    // PostgreSQL hands it back with the insert (its triggers run before); on SQLite the
    // triggers run after, so the row is read back by its row id.
    if (isPostgres(m_database)) {
        const auto query = run(sql + QStringLiteral(" RETURNING CAST(ctid AS TEXT) AS qv_rowid, *"), binds);
        m_hasRow = query->next();
        if (m_hasRow)
            takeRow(query->record());
        query->finish();
        return;
    }
    const auto query = run(sql, binds);
    // On SQLite the last insert id is the new rowid. When it is missing or the row cannot be read
    // back, the table has no current row.
    const QVariant rowId = query->lastInsertId();
    query->finish();
    if (!rowId.isValid() || !readRow(rowIdWhere(), {rowId}))
        m_hasRow = false;
}

void DbTable::postEdit()
{
    // Nothing changed, so no UPDATE is run.
    if (m_changed.isEmpty())
        return;
    QStringList sets;
    QVariantList binds;
    for (const QString &column : std::as_const(m_changed)) {
        sets << m_database->quotedName(column) + QStringLiteral(" = ?");
        binds << m_row.value(column);
    }
    // The row id is bound last, for the WHERE clause of rowIdWhere.
    binds << m_rowId;
    QString sql =
        QStringLiteral("UPDATE %1 SET %2").arg(m_database->quotedName(m_tableName), sets.join(QStringLiteral(", ")))
        + rowIdWhere();
    if (isPostgres(m_database)) {
        const auto query = run(sql + QStringLiteral(" RETURNING CAST(ctid AS TEXT) AS qv_rowid, *"), binds);
        const bool found = query->next();
        if (found)
            takeRow(query->record());
        query->finish();
        if (!found)
            throw DbEngineError(DbErrGeneral, QStringLiteral("%1: the edited row no longer exists").arg(m_tableName));
        return;
    }
    run(sql, binds)->finish();
    // The row is read back by rowid to pick up the triggers' changes. If it cannot be read, the
    // edited values stay in m_row.
    readRow(rowIdWhere(), {m_rowId});
}

void DbTable::post()
{
    requireOpen("Post");
    // The before-post hook and the file check run only when there is something to write: a row in
    // edit or insert, or a grid model with changes.
    if (m_rowState != State::Browse || (m_model && m_model->isDirty())) {
        if (m_beforePost)
            m_beforePost();
        m_database->checkDatabaseFile();
    }
    if (m_rowState == State::Insert) {
        postInsert();
        m_savedPending = false;
        // The posted row stands somewhere in the order: both directions are open.
        m_bof = m_eof = !m_hasRow;
    } else if (m_rowState == State::Edit)
        postEdit();
    // The walk is dropped after a posted row, since an insert or a changed key can move the row's
    // place in the order.
    const bool rowPosted = m_rowState != State::Browse;
    if (rowPosted) {
        m_rowState = State::Browse;
        m_changed.clear();
        m_walk.clear();
        m_walkPos = -1;
    }
    // The grid model's pending changes are submitted after the row post, when the row state is
    // already back to Browse.
    if (m_model && m_model->isDirty() && !m_model->submitAll())
        throw modelError();
    if (rowPosted) {
        emit stateChanged();
        emit rowChanged();
    }
}

void DbTable::cancel()
{
    if (!m_open)
        return;
    if (m_rowState == State::Edit || m_rowState == State::Insert) {
        // An empty saved record means there was no row before, so the table then shows no current
        // row.
        m_row = m_savedRow.isEmpty() ? m_columns : m_savedRow;
        m_hasRow = !m_savedRow.isEmpty();
        m_rowPending = m_savedPending;
        m_savedPending = false;
        m_changed.clear();
        m_rowState = State::Browse;
        emit stateChanged();
        emit rowChanged();
    }
    // Grid edits are reverted as well, even when the row was in Browse.
    if (m_model)
        m_model->revertAll();
}

void DbTable::remove()
{
    requireWritable("Delete");
    // Deleting an insert that was never posted only discards it.
    if (m_rowState == State::Insert) {
        cancel();
        return;
    }
    if (m_rowState == State::Edit)
        cancel();
    m_database->checkDatabaseFile();
    // Finds the row in the walk, loading it if needed, so that a neighbour can become current
    // after the delete.
    const qsizetype pos = currentWalkPos();
    if (pos < 0)
        throw DbEngineError(DbErrState, QStringLiteral("Delete: table '%1' has no current row").arg(m_tableName));
    run(QStringLiteral("DELETE FROM %1").arg(m_database->quotedName(m_tableName)) + rowIdWhere(), {m_rowId})->finish();
    m_walk.removeAt(pos);
    bool found = false;
    // After the removal, the row that followed now sits at pos. The rows after are tried first,
    // then the ones before. For example, with walk [a,b,c], deleting b makes c current, and
    // deleting c makes b current.
    for (qsizetype i = pos; i < m_walk.size() && !found; ++i)
        found = readWalkRow(i);
    for (qsizetype i = qMin(pos, m_walk.size()) - 1; i >= 0 && !found; --i)
        found = readWalkRow(i);
    m_hasRow = found;
    if (!found)
        m_row = m_columns;
    m_eof = !found;
    // bof is set only when the new current row is the first one in the walk.
    m_bof = !found || m_walkPos == 0;
    emit stateChanged();
    emit rowChanged();
}

void DbTable::refresh()
{
    requireOpen("Refresh");
    checkBrowseMode();
    ensureRow();
    // When the current row can no longer be read, refresh falls back to first(). Otherwise the row
    // is read again, the walk is dropped and the grid is selected again.
    if (!m_hasRow || !readRow(rowIdWhere(), {m_rowId})) {
        first();
        return;
    }
    m_walk.clear();
    m_walkPos = -1;
    if (m_model)
        m_model->select();
    emit rowChanged();
}

void DbTable::appendRecord(const QVariantList &values)
{
    insert();
    try {
        const QStringList names = fieldNames();
        // Values fill the fields in column order. Fewer values leave the remaining fields at their
        // defaults; more values than fields is an error.
        if (values.size() > names.size())
            throw DbEngineError(DbErrGeneral,
                                QStringLiteral("%1: %2 values for %3 fields")
                                    .arg(m_tableName, QString::number(values.size()), QString::number(names.size())));
        for (int i = 0; i < values.size(); ++i)
            setValue(names[i], values[i]);
        post();
    } catch (...) {
        // Any failure cancels the insert, so the table is back in Browse before the error is
        // rethrown.
        cancel();
        throw;
    }
}

QSqlTableModel *DbTable::model()
{
    if (!m_database)
        return m_model;
    // When the database's connection has changed, the model is replaced by one on the current
    // connection.
    if (m_model && m_model->database().connectionName() != m_database->connection().connectionName()) {
        m_model->deleteLater();
        m_model = nullptr;
    }
    if (!m_model) {
        m_model = new WholeTableModel(this, m_database->connection());
        // Grid edits are held until post() submits them.
        m_model->setEditStrategy(QSqlTableModel::OnManualSubmit);
        // New grid rows start with the declared defaults, marked as generated so that they are
        // part of the insert. Fields without a default stay as the model primes them.
        connect(m_model, &QSqlTableModel::primeInsert, this, [this](int, QSqlRecord &record) {
            for (const FieldDef &field : std::as_const(m_openDefinition.fields)) {
                const int index = record.indexOf(m_database->sqlName(field.name));
                const QVariant value = defaultOf(field);
                if (index >= 0 && value.isValid()) {
                    record.setValue(index, value);
                    record.setGenerated(index, true);
                }
            }
        });
        if (m_open)
            prepareModel();
    }
    return m_model;
}

void DbTable::prepareModel()
{
    m_model->setTable(m_database->sqlName(m_tableName));
    if (const IndexDef *primary = m_openDefinition.primaryIndex()) {
        // The grid sorts by the first primary-index field only, while the row navigation orders by
        // all of them.
        const int column = m_model->fieldIndex(m_database->sqlName(primary->fields.value(0)));
        if (column >= 0)
            m_model->setSort(column, primary->descFields.contains(primary->fields.value(0), Qt::CaseInsensitive)
                                         ? Qt::DescendingOrder
                                         : Qt::AscendingOrder);
    }
    for (int i = 0; i < m_openDefinition.fields.size(); ++i) {
        const int column = m_model->fieldIndex(m_database->sqlName(m_openDefinition.fields[i].name));
        if (column >= 0)
            m_model->setHeaderData(column, Qt::Horizontal, m_openDefinition.fields[i].name);
    }
    // The select of WholeTableModel reads every row, so the grid shows the whole table at once.
    if (!m_model->select())
        throw modelError();
}
} // namespace qv
