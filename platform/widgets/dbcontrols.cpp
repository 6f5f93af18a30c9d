/*
 * Widgets for table fields. Helpers convert flag values ("T"/"F") and memo line ends between their
 * stored and shown forms, and check the text of integer fields against a range. DbRecordBinder
 * connects widgets to fields of a DbTable's current row. Table signals reach showLink, which fills
 * each widget while m_showing is set, so the widgets' own change signals are not written back.
 * User edits go through storeFromUser, which starts an edit or insert before setting the value.
 * Number edits are first sorted by numberEntry and may be reverted with a message.
 */
#include "dbcontrols.h"

#include "dbtable.h"
#include "handlerguard.h"
#include "reporting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QValidator>

#include <limits>

namespace qv {

bool flagChecked(const QVariant &stored)
{
    // Only the exact text "T" reads as ticked; null, "F", "t" or any other value reads as
    // unticked.
    return stored.toString() == QLatin1String("T");
}

QString flagText(bool checked)
{
    return checked ? QStringLiteral("T") : QStringLiteral("F");
}

QString memoDisplayText(const QString &stored)
{
    QString text = stored;
    // CR LF is replaced first so its CR is not turned into a second LF: "a\r\nb\rc" becomes
    // "a\nb\nc".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString memoStoredText(const QString &shown)
{
    // Normalising first keeps a shown text that still holds CR or CR LF from getting doubled ends:
    // "a\r\nb" becomes "a\nb" and then "a\r\nb".
    QString text = memoDisplayText(shown);
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

namespace {

struct NumberRange
{
    qlonglong lowest;
    qlonglong highest;
};

NumberRange rangeOf(const FieldDef &field)
{
    // LargeInt and any other type keep the full 64-bit range; Integer narrows it to int. The
    // field's minValue can only raise the lower bound, and no maximum is read. For example, an
    // Integer with minimum "0" gives 0..2147483647, and a minValue that does not convert leaves
    // the bound as it was.
    NumberRange range{std::numeric_limits<qlonglong>::min(), std::numeric_limits<qlonglong>::max()};
    if (field.type == FieldType::Integer) {
        range.lowest = std::numeric_limits<int>::min();
        range.highest = std::numeric_limits<int>::max();
    }
    bool hasMinimum = false;
    const qlonglong minimum = field.minValue.toLongLong(&hasMinimum);
    if (hasMinimum)
        range.lowest = qMax(range.lowest, minimum);
    return range;
}

bool isNumberText(const QString &text)
{
    // This also matches "" and a lone "-"; numberEntry handles both before it reads a value.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]*$"));
    return pattern.match(text).hasMatch();
}

// Lets only digits and a leading minus into the edit of a number field; the range is
// the edit's handler's, which can name the field in its message.
class NumberFieldValidator : public QValidator
{
public:
    NumberFieldValidator(std::function<const FieldDef *()> field, QObject *parent)
        : QValidator(parent), m_field(std::move(field))
    {}
    // The check applies only while the field currently resolves to a number field; any other text
    // passes. Invalid makes QLineEdit refuse the keystroke, while a lone "-" is Intermediate so
    // typing can go on.
    State validate(QString &input, int &) const override
    {
        if (!isNumberField(m_field()))
            return Acceptable;
        if (!isNumberText(input))
            return Invalid;
        return input == QLatin1String("-") ? Intermediate : Acceptable;
    }
    // A lone minus left behind shows the empty field that it stands for.
    void fixup(QString &input) const override
    {
        if (input == QLatin1String("-") && isNumberField(m_field()))
            input.clear();
    }

private:
    // This is called at every check, so the field is looked up anew after the table opens or
    // closes.
    std::function<const FieldDef *()> m_field;
};
} // namespace

bool isNumberField(const FieldDef *field)
{
    return field && (field->type == FieldType::Integer || field->type == FieldType::LargeInt);
}

NumberEntry numberEntry(const QString &text, const FieldDef &field)
{
    // The order matters: empty first, then the pattern, then the lone sign, then the range,
    // because the pattern also accepts "" and "-".
    if (text.isEmpty())
        return {NumberEntry::Kind::Empty};
    if (!isNumberText(text))
        return {NumberEntry::Kind::Invalid};
    const NumberRange range = rangeOf(field);
    if (text == QLatin1String("-"))
        return {range.lowest < 0 ? NumberEntry::Kind::Sign : NumberEntry::Kind::OutOfRange};
    bool ok = false;
    // toLongLong fails beyond 64 bits, so "99999999999999999999" ends up OutOfRange rather than
    // Invalid.
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < range.lowest || value > range.highest)
        return {NumberEntry::Kind::OutOfRange};
    return {NumberEntry::Kind::Number, value};
}

QString numberRangeMessage(const QString &text, const FieldDef &field)
{
    const NumberRange range = rangeOf(field);
    // The bounds come from the same rangeOf as the check, so the message names exactly the range
    // that refused the text.
    return QStringLiteral("'%1' ist kein gültiger Wert für das Feld '%2'. Erlaubt sind ganze Zahlen von %3 bis %4.")
        .arg(text, field.name, QString::number(range.lowest), QString::number(range.highest));
}

int fieldTextLimit(const DbTable *table, const QString &fieldName)
{
    const FieldDef *field = table && table->isOpen() ? table->fieldDef(fieldName) : nullptr;
    // The fallback 32767 is used for a missing or closed table, an unknown field, a non-String
    // field, or a size of 0.
    return field && field->type == FieldType::String && field->size > 0 ? field->size : 32767;
}

DbRecordBinder::DbRecordBinder(DbTable *table, QObject *parent) : QObject(parent), m_table(table)
{
    // A moved or reloaded row refreshes every link.
    connect(m_table, &DbTable::rowChanged, this, &DbRecordBinder::showRow);
    // A single value change refreshes only the links of that field, with names compared ignoring
    // case.
    connect(m_table, &DbTable::valueChanged, this, [this](const QString &fieldName) {
        for (const Link &link : std::as_const(m_links))
            if (link.fieldName.compare(fieldName, Qt::CaseInsensitive) == 0)
                showLink(link);
    });
}

QVariant DbRecordBinder::fieldValue(const QString &fieldName) const
{
    // A closed table or unknown field gives an invalid QVariant, which the links show as empty.
    if (!m_table->isOpen() || !m_table->hasField(fieldName))
        return QVariant();
    return m_table->value(fieldName);
}

void DbRecordBinder::showLink(const Link &link)
{
    if (!link.control)
        return;
    const bool open = m_table->isOpen();
    const QVariant value = open ? fieldValue(link.fieldName) : QVariant();
    // The flag is saved and restored rather than cleared, so a showLink reached while another is
    // running does not end the outer one's protection early.
    const bool wasShowing = m_showing;
    m_showing = true;
    link.setAccepting(open);
    link.show(value);
    m_showing = wasShowing;
}

void DbRecordBinder::showRow()
{
    for (const Link &link : std::as_const(m_links))
        guarded([&] { showLink(link); });
}

void DbRecordBinder::addLink(Link link)
{
    // Each control shows the current row as soon as it is bound.
    m_links << link;
    showLink(m_links.last());
}

// Like typing into a data-bound control: the first change puts the row into editing.
void DbRecordBinder::storeFromUser(const QString &fieldName, const QVariant &value)
{
    // This drops the echoes of programmatic updates and any input while the table is closed.
    if (m_showing || !m_table->isOpen())
        return;
    guarded([&] {
        // Editing starts only once per row: edit() when there is a current row, insert() when
        // there is none, as with an empty data set.
        if (m_table->state() != DbTable::State::Edit && m_table->state() != DbTable::State::Insert) {
            if (m_table->hasCurrentRow())
                m_table->edit();
            else
                m_table->insert();
        }
        m_table->setValue(fieldName, value);
    });
}

void DbRecordBinder::bindLineEdit(QLineEdit *edit, const QString &fieldName)
{
    Link link;
    link.control = edit;
    link.fieldName = fieldName;
    link.show = [edit, this, fieldName](const QVariant &value) {
        // The limit is set anew at each show because the table may open, or its field may change,
        // after binding.
        edit->setMaxLength(fieldTextLimit(m_table, fieldName));
        // An equal text is not set again, so the cursor of a user typing in the edit stays where
        // it is.
        if (edit->text() != value.toString())
            edit->setText(value.toString());
    };
    link.setAccepting = [edit](bool open) { edit->setReadOnly(!open); };
    // The lookup yields nullptr while the table is closed, so the validator and the handler treat
    // the edit as plain text.
    const auto field = [this, fieldName]() { return m_table->isOpen() ? m_table->fieldDef(fieldName) : nullptr; };
    edit->setValidator(new NumberFieldValidator(field, edit));
    // textEdited comes only from user input, not from setText, so showing a value never stores it
    // back.
    connect(edit, &QLineEdit::textEdited, this, [this, edit, fieldName, field](const QString &text) {
        if (const FieldDef *number = field(); isNumberField(number))
            storeNumberFromUser(edit, fieldName, *number, text);
        else
            storeFromUser(fieldName, text);
    });
    addLink(link);
}

// The field takes the number as the edit shows it; a text out of the field's range is
// taken back before anything is stored, and the message says why.
void DbRecordBinder::storeNumberFromUser(QLineEdit *edit, const QString &fieldName, const FieldDef &field,
                                         const QString &text)
{
    const NumberEntry entry = numberEntry(text, field);
    switch (entry.kind) {
    case NumberEntry::Kind::Number:
        // Storing triggers valueChanged, and the show that follows replaces the typed text with
        // the stored value.
        storeFromUser(fieldName, entry.value); // the edit then shows the number as stored ("007" as "7")
        return;
    case NumberEntry::Kind::Sign:
        storeFromUser(fieldName, QVariant());
        // Storing null leads to a show that empties the edit, so the typed minus is put back
        // afterwards.
        edit->setText(text); // showing the empty field took the minus away
        return;
    case NumberEntry::Kind::Empty: storeFromUser(fieldName, QVariant()); return;
    case NumberEntry::Kind::OutOfRange:
    case NumberEntry::Kind::Invalid: {
        // The edit is reverted to the stored text, and the cursor moves back by the extra
        // characters typed. Example: with "12" stored, typing "x" after "1" gives "1x2" with the
        // cursor at 2, so the cursor becomes 2-(3-2) = 1, right after "1".
        const QString stored = fieldValue(fieldName).toString();
        const int cursor = edit->cursorPosition() - int(text.size() - stored.size());
        edit->setText(stored);
        edit->setCursorPosition(qMax(0, cursor));
        messageBox(numberRangeMessage(text, field), QStringLiteral("Fehler"), MsgIcon::Error);
        return;
    }
    }
}

void DbRecordBinder::bindComboBox(QComboBox *combo, const QString &fieldName)
{
    // NoInsert keeps typed text out of the item list; it only goes to the field.
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    Link link;
    link.control = combo;
    link.fieldName = fieldName;
    link.show = [combo, this, fieldName](const QVariant &value) {
        // Typed text takes the field's width, as a bound edit does: what the box shows
        // is what the table stores.
        if (combo->lineEdit())
            combo->lineEdit()->setMaxLength(fieldTextLimit(m_table, fieldName));
        const QString text = value.toString();
        if (combo->currentText() == text)
            return;
        // An item is selected only for an exact, case-sensitive match; any other value is shown as
        // edit text.
        const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            combo->setCurrentIndex(index);
        else
            combo->setEditText(text);
    };
    link.setAccepting = [combo](bool open) {
        if (combo->lineEdit())
            combo->lineEdit()->setReadOnly(!open);
    };
    // The line edit exists because the combo was made editable above.
    connect(combo->lineEdit(), &QLineEdit::textEdited, this,
            [this, fieldName](const QString &text) { storeFromUser(fieldName, text); });
    connect(combo, &QComboBox::activated, this, [this, combo, fieldName](int index) {
        storeFromUser(fieldName, combo->itemText(index));
        // A table still in Browse or Inactive means no edit was started, so the controls show the
        // stored value again.
        if (m_table->state() == DbTable::State::Browse || m_table->state() == DbTable::State::Inactive)
            showRow();
    });
    addLink(link);
}

void DbRecordBinder::bindFlagCheckBox(QCheckBox *check, const QString &fieldName)
{
    Link link;
    link.control = check;
    link.fieldName = fieldName;
    link.show = [check](const QVariant &value) { check->setChecked(flagChecked(value)); };
    // The box stays clickable while the table is closed. storeFromUser ignores the click there,
    // and showRow puts the box back.
    link.setAccepting = [](bool) {};
    connect(check, &QCheckBox::clicked, this, [this, fieldName](bool checked) {
        storeFromUser(fieldName, flagText(checked));
        if (m_table->state() == DbTable::State::Browse || m_table->state() == DbTable::State::Inactive)
            showRow(); // the change was refused: show the stored flag again
    });
    addLink(link);
}

void DbRecordBinder::bindMemo(QPlainTextEdit *memo, const QString &fieldName)
{
    Link link;
    link.control = memo;
    link.fieldName = fieldName;
    link.show = [memo](const QVariant &value) {
        const QString text = memoDisplayText(value.toString());
        if (memo->toPlainText() != text)
            memo->setPlainText(text);
    };
    link.setAccepting = [memo](bool open) { memo->setReadOnly(!open); };
    // textChanged also fires on setPlainText, hence the m_showing check. The text is stored with
    // CR LF line ends.
    connect(memo, &QPlainTextEdit::textChanged, this, [this, memo, fieldName] {
        if (!m_showing && m_table->isOpen())
            storeFromUser(fieldName, memoStoredText(memo->toPlainText()));
    });
    addLink(link);
}
} // namespace qv
