#pragma once

#include "dbdatabase.h"
#include "dberror.h"
#include "dbtypes.h"

#include <QObject>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

class QSqlQuery;
class QSqlTableModel;

namespace qv {

// A table component: a named table of a database, opened shared or exclusively, with a
// current row that can be read, edited, inserted and posted, and a model for data-bound
// controls. Holds the field and index definitions with which it creates or alters its
// table (the scratch-table use of the set-up).
class DbTable : public QObject
{
    Q_OBJECT
public:
    enum class State { Inactive, Browse, Edit, Insert };

    explicit DbTable(DbDatabase *database, const QString &tableName = QString(), QObject *parent = nullptr);
    ~DbTable() override;

    DbDatabase *database() const { return m_database; }

    // Name and access mode can change only while the table is closed.
    void setTableName(const QString &name);
    QString tableName() const { return m_tableName; }
    void setExclusive(bool exclusive);
    bool exclusive() const { return m_exclusive; }
    void setReadOnly(bool readOnly);
    bool readOnly() const { return m_readOnly; }

    bool exists() const;

    // Opens shared, or exclusively; raises DbErrTableNotFound or DbErrTableLocked.
    void open();
    // Drops a pending edit or insert.
    void close();
    bool isOpen() const { return m_open; }
    // Edit while the row buffer or the model holds changes not yet posted.
    State state() const;

    // Structure of the open table (letter case ignored).
    bool hasField(const QString &name) const;
    QStringList fieldNames() const;
    // The layout of a field of the open table; nullptr for a foreign table or field.
    const FieldDef *fieldDef(const QString &name) const { return m_openDefinition.field(name); }

    // Definitions for create and alter ("FieldDefs", "IndexDefs").
    TableDef &definition() { return m_definition; }
    const TableDef &definition() const { return m_definition; }
    // Loads the definitions from the table's current structure.
    void loadDefinition();
    void createTable();
    void alterTable();

    // Rows, in the order of the primary index.
    int recordCount() const;
    bool first();
    bool next();
    bool prior();
    bool last();
    // At the first row (after open, first() or a prior() that found none) and past the
    // last row (after last() or a next() that found none).
    bool bof() const;
    bool eof() const;
    // A row to edit: false for an empty table, also after its last row was deleted.
    bool hasCurrentRow() const;
    // Makes the first row whose field equals the value current (exact comparison).
    bool locate(const QString &fieldName, const QVariant &value);

    // The current row's value, converted to the field's type (QString, int, qlonglong,
    // QDateTime); a null value gives an invalid QVariant.
    QVariant value(const QString &fieldName) const;
    void setValue(const QString &fieldName, const QVariant &value);
    // Convenience reads of a field ("AsString", "AsInteger").
    QString asString(const QString &fieldName) const { return value(fieldName).toString(); }
    int asInteger(const QString &fieldName) const { return value(fieldName).toInt(); }

    void edit();
    // Starts a new row with the field defaults; post() writes it.
    void insert();
    void append() { insert(); }
    // Writes the pending row (or the model's pending changes). After an insert the row
    // is read back, so its auto-increment id, defaults and cut texts are current.
    void post();
    // Runs at the start of every post that has something to write; what it raises
    // refuses the post and leaves the pending row as it is ("BeforePost").
    void setBeforePost(std::function<void()> handler) { m_beforePost = std::move(handler); }
    void cancel();
    // Deletes the current row (an insert in progress is cancelled instead); the row
    // after it becomes current, or the one before it when it was the last.
    void remove();
    // Reads the current row again from the table (posting a pending change first).
    void refresh();
    // Inserts one row from values in field order; fields after the last value keep their
    // defaults.
    void appendRecord(const QVariantList &values);

    // The model for data-bound controls (QDataWidgetMapper, QTableView), on the same
    // connection, manual submit; a row inserted through it starts with the field
    // defaults. Selected on open, cleared on close.
    QSqlTableModel *model();

signals:
    void opened();
    void closed();
    // The current row moved, was reloaded or started or ended an insert: data-bound
    // controls show it anew.
    void rowChanged();
    // Browse, edit, insert or inactive changed.
    void stateChanged();
    // setValue() changed a field of the current row.
    void valueChanged(const QString &fieldName);

private:
    friend class DbDatabase;
    void requireOpen(const char *operation) const;
    void requireEditing(const char *operation) const;
    void requireWritable(const char *operation) const;
    void checkBrowseMode();
    QString selectSql() const;
    QString orderSql() const;
    QString rowIdWhere() const;
    bool readRow(const QString &whereSql, const QVariantList &binds);
    void takeRow(const QSqlRecord &record);
    void ensureRow() const;
    void loadWalk();
    qsizetype currentWalkPos();
    bool readWalkRow(qsizetype pos);
    void postInsert();
    void postEdit();
    QVariant typed(const QString &fieldName, const QVariant &raw) const;
    std::shared_ptr<QSqlQuery> run(const QString &sql, const QVariantList &binds = {}) const;
    DbEngineError modelError() const;
    void prepareModel();

    DbDatabase *m_database;
    QString m_tableName;
    bool m_exclusive = false;
    bool m_readOnly = false;
    bool m_open = false;
    bool m_eof = true;
    bool m_bof = true;
    bool m_hasRow = false;
    // After open the first row is read only when something needs it: opening to append
    // or to locate reads no row.
    bool m_rowPending = false;
    bool m_savedPending = false; // an insert started before the first row was read
    State m_rowState = State::Inactive;
    TableDef m_definition;     // for create and alter
    TableDef m_openDefinition; // layout of the open table (empty for a foreign table)
    QSqlRecord m_columns;      // columns of the open table as the engine names them
    QString m_selectSql;       // of the open table
    QString m_orderSql;
    QSqlRecord m_row;      // current row buffer
    QSqlRecord m_savedRow; // the row before edit, for cancel
    QVariant m_rowId;      // engine row id of the current row
    QStringList m_changed; // columns set since edit/insert
    QVariantList m_walk;   // row ids in index order, loaded by first()
    qsizetype m_walkPos = -1;
    std::unique_ptr<DbTableLock> m_lock;
    QSqlTableModel *m_model = nullptr;
    std::function<void()> m_beforePost;
};

// A data source: what data-bound controls name to reach a table.
class DbDataSource : public QObject
{
    Q_OBJECT
public:
    explicit DbDataSource(DbTable *dataSet = nullptr, QObject *parent = nullptr) : QObject(parent), m_dataSet(dataSet)
    {}
    DbTable *dataSet() const { return m_dataSet; }
    void setDataSet(DbTable *dataSet) { m_dataSet = dataSet; }

private:
    DbTable *m_dataSet;
};
} // namespace qv
