#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace qv {

class DbTable;

// Flags are stored as "T" and "F".
bool flagChecked(const QVariant &stored);
QString flagText(bool checked);

// Memo fields keep their lines separated by CR LF; the editors work with LF.
QString memoDisplayText(const QString &stored);
QString memoStoredText(const QString &shown);

// The most characters an editor of the table's field takes: the width of a text field
// (the engine cuts longer texts when it stores them), otherwise an edit's own limit.
int fieldTextLimit(const DbTable *table, const QString &fieldName);

// Binds controls to fields of the current row of a table component: each control
// shows its field whenever the row moves, is reloaded or a value is set; a change by
// the user puts the table into editing (into an insert when the table has no row, as an
// empty data set does) and sets the field. While the table is closed
// the controls are empty and take no input. Errors of the table (for example editing
// a read-only table) go to the application's error display.
class DbRecordBinder : public QObject
{
    Q_OBJECT
public:
    explicit DbRecordBinder(DbTable *table, QObject *parent = nullptr);

    DbTable *table() const { return m_table; }

    void bindLineEdit(QLineEdit *edit, const QString &fieldName);
    // Editable combo box: a picked item or any typed text is stored unchanged.
    void bindComboBox(QComboBox *combo, const QString &fieldName);
    // "T" when ticked, "F" when not.
    void bindFlagCheckBox(QCheckBox *check, const QString &fieldName);
    void bindMemo(QPlainTextEdit *memo, const QString &fieldName);

    // Shows every bound field anew.
    void showRow();

private:
    struct Link
    {
        QPointer<QWidget> control;
        QString fieldName;
        std::function<void(const QVariant &)> show; // value of the row; invalid when closed
        std::function<void(bool open)> setAccepting;
    };
    void addLink(Link link);
    void showLink(const Link &link);
    void storeFromUser(const QString &fieldName, const QVariant &value);
    QVariant fieldValue(const QString &fieldName) const;

    DbTable *m_table;
    QList<Link> m_links;
    bool m_showing = false;
};

} // namespace qv
