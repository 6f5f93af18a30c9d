#include "dbcontrols.h"

#include "dbtable.h"
#include "handlerguard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace qv {

bool flagChecked(const QVariant &stored)
{
    return stored.toString() == QLatin1String("T");
}

QString flagText(bool checked)
{
    return checked ? QStringLiteral("T") : QStringLiteral("F");
}

QString memoDisplayText(const QString &stored)
{
    QString text = stored;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString memoStoredText(const QString &shown)
{
    QString text = memoDisplayText(shown);
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

int fieldTextLimit(const DbTable *table, const QString &fieldName)
{
    const FieldDef *field = table && table->isOpen() ? table->fieldDef(fieldName) : nullptr;
    return field && field->type == FieldType::String && field->size > 0 ? field->size : 32767;
}

DbRecordBinder::DbRecordBinder(DbTable *table, QObject *parent) : QObject(parent), m_table(table)
{
    connect(m_table, &DbTable::rowChanged, this, &DbRecordBinder::showRow);
    connect(m_table, &DbTable::valueChanged, this, [this](const QString &fieldName) {
        for (const Link &link : std::as_const(m_links))
            if (link.fieldName.compare(fieldName, Qt::CaseInsensitive) == 0)
                showLink(link);
    });
}

QVariant DbRecordBinder::fieldValue(const QString &fieldName) const
{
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
    m_links << link;
    showLink(m_links.last());
}

// Like typing into a data-bound control: the first change puts the row into editing.
void DbRecordBinder::storeFromUser(const QString &fieldName, const QVariant &value)
{
    if (m_showing || !m_table->isOpen())
        return;
    guarded([&] {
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
        edit->setMaxLength(fieldTextLimit(m_table, fieldName));
        if (edit->text() != value.toString())
            edit->setText(value.toString());
    };
    link.setAccepting = [edit](bool open) { edit->setReadOnly(!open); };
    connect(edit, &QLineEdit::textEdited, this, [this, fieldName](const QString &text) {
        const FieldDef *field = m_table->isOpen() ? m_table->fieldDef(fieldName) : nullptr;
        const bool number = field && (field->type == FieldType::Integer || field->type == FieldType::LargeInt);
        storeFromUser(fieldName, number && text.isEmpty() ? QVariant() : QVariant(text));
    });
    addLink(link);
}

void DbRecordBinder::bindComboBox(QComboBox *combo, const QString &fieldName)
{
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    Link link;
    link.control = combo;
    link.fieldName = fieldName;
    link.show = [combo](const QVariant &value) {
        const QString text = value.toString();
        if (combo->currentText() == text)
            return;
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
    connect(combo->lineEdit(), &QLineEdit::textEdited, this,
            [this, fieldName](const QString &text) { storeFromUser(fieldName, text); });
    connect(combo, &QComboBox::activated, this, [this, combo, fieldName](int index) {
        storeFromUser(fieldName, combo->itemText(index));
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
    connect(memo, &QPlainTextEdit::textChanged, this, [this, memo, fieldName] {
        if (!m_showing && m_table->isOpen())
            storeFromUser(fieldName, memoStoredText(memo->toPlainText()));
    });
    addLink(link);
}

} // namespace qv
