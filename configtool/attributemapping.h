#pragma once

#include "textlists.h"

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

// The attribute mapping of an LDAP profile is two parallel lists in two memo fields
// (Attributes, AssignedFields): line n of one belongs to line n of the other. The
// lines of a stored list are those of any memo field (qv::text::memoLines).

// The stored form: every line followed by CR LF; an empty list is the empty text.
QString mappingText(const QStringList &lines);
// The list without the line at `row`; unchanged when no line is selected (row -1).
QStringList withoutLine(QStringList lines, int row);

// One list of the mapping as a list view shows it: one row a line, not editable in place.
class MappingLinesModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QStringList &lines() const { return m_lines; }
    // A new set of lines: the view's selection goes with the old ones.
    void setLines(const QStringList &lines);
    // Appends at the end; the view keeps its selection.
    void append(const QString &line);

private:
    QStringList m_lines;
};

// The pairs the attribute mapping editor shows, held apart from its list boxes: reload
// from the profile row, pick, new entry and delete on either list, and the two stored
// texts that every change writes back. Nothing keeps the two lists the same length.
class AttributeMapping
{
public:
    enum class Side { Attributes, AssignedFields };

    // What the list box of that side shows.
    QAbstractItemModel *model(Side side);
    QStringList lines(Side side) const;
    // The side's lines in the stored form of its memo field.
    QString storedText(Side side) const;

    // Both lists from the stored texts of the profile row.
    void reload(const QString &attributes, const QString &assignedFields);
    // Appends the pick list's line `row` (-1: nothing selected); a row that is no line of
    // `choices` raises the list-index error and changes nothing.
    void pick(Side side, const QStringList &choices, int row);
    // Appends `entry` unchanged (no trimming); an empty entry changes nothing. True when
    // the entry was appended.
    bool addEntry(Side side, const QString &entry);
    // Removes the selected line `row`; with no line selected (-1) nothing is removed.
    void deleteEntry(Side side, int row);

private:
    MappingLinesModel &list(Side side) { return side == Side::Attributes ? m_attributes : m_assignedFields; }
    const MappingLinesModel &list(Side side) const
    {
        return side == Side::Attributes ? m_attributes : m_assignedFields;
    }

    MappingLinesModel m_attributes;
    MappingLinesModel m_assignedFields;
};
