// The attribute mapping's two lists without a window or database: their stored form,
// reload, pick, new entry and delete, and what a list view's selection does meanwhile.
#include "attributemapping.h"

#include "qvexception.h"

#include <QItemSelectionModel>
#include <QTest>

using Side = AttributeMapping::Side;

namespace {

// The choices used by the pick tests: index 0 is "cn", and the list's size is the first index past
// the end.
const QStringList kAttributes{"cn", "sn", "name", "givenName", "telephoneNumber"};

// The default profile's mapping.
void loadDefault(AttributeMapping &mapping)
{
    // Each line is stored with a CR LF after it, the last one included, so each side gets three
    // entries; the two lists are passed separately.
    mapping.reload(QStringLiteral("sn\r\ngivenName\r\ntelephoneNumber\r\n"),
                   QStringLiteral("Name\r\nVorname\r\nNst\r\n"));
}
} // namespace

class TestAttributeMapping : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a list with its stored form, so mappingText and qv::text::memoLines can be
    // checked against each other in both directions.
    void storedText_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("stored");
        // An empty list is stored as an empty string, not as a lone line end, and the empty string
        // reads back as no lines.
        QTest::newRow("empty list") << QStringList() << "";
        QTest::newRow("one") << QStringList({"cn"}) << "cn\r\n";
        QTest::newRow("three") << QStringList({"sn", "givenName", "telephoneNumber"})
                               << "sn\r\ngivenName\r\ntelephoneNumber\r\n";
        // A single empty line still gets its line end, which keeps it apart from the empty list
        // above.
        QTest::newRow("an empty line") << QStringList({""}) << "\r\n";
    }
    void storedText()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, stored);
        // Checking both ways makes sure that writing and reading agree for every row, the empty
        // ones included.
        QCOMPARE(mappingText(lines), stored);
        QCOMPARE(qv::text::memoLines(stored), lines);
    }

    void deletingALine_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("remaining");
        // Row -1 stands for no selection, and row 3 is one past the last of three lines; both
        // leave the list unchanged instead of failing.
        QTest::newRow("nothing selected") << -1 << QStringList({"sn", "givenName", "telephoneNumber"});
        QTest::newRow("second") << 1 << QStringList({"sn", "telephoneNumber"});
        QTest::newRow("last") << 2 << QStringList({"sn", "givenName"});
        QTest::newRow("past the end") << 3 << QStringList({"sn", "givenName", "telephoneNumber"});
    }
    void deletingALine()
    {
        QFETCH(int, row);
        QFETCH(QStringList, remaining);
        // withoutLine is checked on its own first, then deleteEntry must give the same lines, so
        // the helper and the mapping agree.
        QCOMPARE(withoutLine({"sn", "givenName", "telephoneNumber"}, row), remaining);

        AttributeMapping mapping;
        loadDefault(mapping);
        mapping.deleteEntry(Side::Attributes, row);
        QCOMPARE(mapping.lines(Side::Attributes), remaining);
        // The stored text is rebuilt from the remaining lines; after deleting row 1 it reads
        // "sn\r\ntelephoneNumber\r\n".
        QCOMPARE(mapping.storedText(Side::Attributes), mappingText(remaining));
        // Each list is edited by itself: the later pairs move.
        QCOMPARE(mapping.lines(Side::AssignedFields), QStringList({"Name", "Vorname", "Nst"}));
    }

    // Any line end of the stored texts ends a line; the lists show the lines, one row each.
    void reload_data()
    {
        QTest::addColumn<QString>("attributes");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QStringList>("attributeLines");
        QTest::addColumn<QStringList>("fieldLines");
        QTest::newRow("default profile") << "sn\r\ngivenName\r\ntelephoneNumber\r\n"
                                         << "Name\r\nVorname\r\nNst\r\n"
                                         << QStringList({"sn", "givenName", "telephoneNumber"})
                                         << QStringList({"Name", "Vorname", "Nst"});
        // Empty texts give empty lists on both sides.
        QTest::newRow("empty profile") << ""
                                       << "" << QStringList() << QStringList();
        // A lone CR and a lone LF each end a line, and a last line without a line end still
        // counts: "cn\rsn\nmail" gives three lines, "a\n" gives one.
        QTest::newRow("lone CR and LF, no final break") << "cn\rsn\nmail"
                                                        << "a\n"
                                                        << QStringList({"cn", "sn", "mail"}) << QStringList({"a"});
        QTest::newRow("lists of other lengths") << "cn\r\n"
                                                << "a\r\nb\r\n"
                                                << QStringList({"cn"}) << QStringList({"a", "b"});
    }
    void reload()
    {
        QFETCH(QString, attributes);
        QFETCH(QString, fields);
        QFETCH(QStringList, attributeLines);
        QFETCH(QStringList, fieldLines);
        AttributeMapping mapping;
        // Loading the default first shows that reload replaces both lists instead of adding to
        // them.
        loadDefault(mapping);
        mapping.reload(attributes, fields);
        QCOMPARE(mapping.lines(Side::Attributes), attributeLines);
        QCOMPARE(mapping.lines(Side::AssignedFields), fieldLines);
        // The model handed to a list view shows one row per line, in column 0, in the same order
        // as lines().
        const QAbstractItemModel *shown = mapping.model(Side::Attributes);
        QCOMPARE(shown->rowCount(), attributeLines.size());
        for (int row = 0; row < attributeLines.size(); ++row)
            QCOMPARE(shown->index(row, 0).data().toString(), attributeLines.at(row));
        // The view cannot edit the lines in place.
        QVERIFY(!(shown->flags(shown->index(0, 0)) & Qt::ItemIsEditable));
        QCOMPARE(mapping.model(Side::AssignedFields)->rowCount(), fieldLines.size());
    }

    // Picks and new entries append at the end of their own list, the same name as often
    // as it comes; the stored text follows each change.
    void pickAndNewEntry()
    {
        AttributeMapping mapping;
        // Two null strings start both lists empty.
        mapping.reload(QString(), QString());
        // pick appends the entry at the given index of the passed choices, here "cn"; the other
        // side's stored text stays empty.
        mapping.pick(Side::Attributes, kAttributes, 0);
        QCOMPARE(mapping.storedText(Side::Attributes), QStringLiteral("cn\r\n"));
        QCOMPARE(mapping.storedText(Side::AssignedFields), QString());
        mapping.pick(Side::Attributes, kAttributes, 0);
        // Index 2 of the inline choices takes "Name".
        mapping.pick(Side::AssignedFields, {"Anrede", "Titel", "Name"}, 2);
        // The same name picked twice is kept twice; duplicates are not checked.
        QCOMPARE(mapping.lines(Side::Attributes), QStringList({"cn", "cn"}));
        QCOMPARE(mapping.storedText(Side::AssignedFields), QStringLiteral("Name\r\n"));

        // An empty new entry is refused: addEntry returns false and the list stays as it was.
        QVERIFY(!mapping.addEntry(Side::AssignedFields, QString()));
        QCOMPARE(mapping.lines(Side::AssignedFields), QStringList({"Name"}));
        // A new entry is kept exactly as typed, with its leading and trailing spaces, and its text
        // is not parsed.
        QVERIFY(mapping.addEntry(Side::AssignedFields, QStringLiteral(" s.Mobil AS mobile ")));
        QCOMPARE(mapping.storedText(Side::AssignedFields), QStringLiteral("Name\r\n s.Mobil AS mobile \r\n"));
    }

    // A pick with nothing selected (or past the pick list) is the list-index error.
    void pickOutsideTheChoices_data()
    {
        QTest::addColumn<int>("row");
        QTest::newRow("nothing selected") << -1;
        // kAttributes.size() is the first index past the choices.
        QTest::newRow("past the end") << int(kAttributes.size());
    }
    void pickOutsideTheChoices()
    {
        QFETCH(int, row);
        AttributeMapping mapping;
        loadDefault(mapping);
        // A refused pick comes as a qv::Exception whose message carries the refused index, for
        // example 5 for the past-the-end row.
        try {
            mapping.pick(Side::Attributes, kAttributes, row);
            QFAIL("the pick was taken");
        } catch (const qv::Exception &error) {
            QCOMPARE(error.message(), QStringLiteral("Listenindex überschreitet das Maximum (%1)").arg(row));
        }
        // A refused pick leaves the list as the default profile loaded it.
        QCOMPARE(mapping.lines(Side::Attributes), QStringList({"sn", "givenName", "telephoneNumber"}));
    }

    // The list box's selection stays on its line when a line is appended, and goes when a
    // line is deleted or the lists are reloaded: a second "Eintrag löschen" removes nothing.
    void selectionOfAView()
    {
        AttributeMapping mapping;
        loadDefault(mapping);
        // The selection model follows the attributes model the way a list view's selection would.
        QItemSelectionModel selection(mapping.model(Side::Attributes));
        const auto select = [&](int row) {
            selection.setCurrentIndex(mapping.model(Side::Attributes)->index(row, 0),
                                      QItemSelectionModel::ClearAndSelect);
        };
        // A row counts only when the current index is valid and also selected; otherwise the
        // result is -1, which deleteEntry takes as no selection.
        const auto selectedRow = [&] {
            const QModelIndex current = selection.currentIndex();
            return current.isValid() && selection.isSelected(current) ? current.row() : -1;
        };
        select(1);
        // The pick appends "cn" after row 2, so row 1 keeps its line and its selection.
        mapping.pick(Side::Attributes, kAttributes, 0);
        QCOMPARE(selectedRow(), 1);
        // Deleting row 1 removes "givenName" and drops the selection, so a second delete would
        // pass -1 and remove nothing.
        mapping.deleteEntry(Side::Attributes, selectedRow());
        QCOMPARE(mapping.lines(Side::Attributes), QStringList({"sn", "telephoneNumber", "cn"}));
        QCOMPARE(selectedRow(), -1);
        select(0);
        // Reloading, even with the same texts, drops the selection made just before it.
        loadDefault(mapping);
        QCOMPARE(selectedRow(), -1);
    }
};

QTEST_GUILESS_MAIN(TestAttributeMapping)
#include "tst_attributemapping.moc"
