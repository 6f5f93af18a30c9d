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

struct FieldDef;

// How an edit of a number field takes its text: digits with a leading minus, within the
// field's range (32 bits for an integer, 64 for a large one, and the field's minimum).
// A lone minus starts a negative number and stands for the empty field meanwhile; below
// a minimum of 0 or more it is out of range at once.
struct NumberEntry
{
    enum class Kind { Empty, Sign, Number, OutOfRange, Invalid };
    Kind kind = Kind::Invalid;
    qlonglong value = 0;
};
bool isNumberField(const FieldDef *field);
NumberEntry numberEntry(const QString &text, const FieldDef &field);
// The message for a text out of the field's range; it names the field and the range.
QString numberRangeMessage(const QString &text, const FieldDef &field);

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

    // A number field's edit takes what numberEntry() accepts and shows what is stored.
    void bindLineEdit(QLineEdit *edit, const QString &fieldName);
    // Editable combo box: a picked item or any typed text is stored unchanged; its line
    // edit takes no more characters than the field holds.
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
    void storeNumberFromUser(QLineEdit *edit, const QString &fieldName, const FieldDef &field, const QString &text);
    QVariant fieldValue(const QString &fieldName) const;

    DbTable *m_table;
    QList<Link> m_links;
    bool m_showing = false;
};
} // namespace qv
