/*
 * Tests historylog::formatLine, historylog::append and the service's WriteToHistory. append adds
 * one dated line to mHistorie.txt in a folder given with a trailing slash. The checks cover the
 * byte form of a line, moving the file aside once it is past HistoryLimit, a folder that cannot be
 * written, and two threads appending at once. A fixed timestamp makes every expected line exact.
 */
#include "VundSrv.h"
#include "historylog.h"
#include "reporting.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {
const QDateTime dec14(QDate(2023, 12, 14), QTime(15, 30, 12));

// A missing or unopenable file reads as empty bytes, which the checks then compare against.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString &path, qint64 size)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}
}

class TestHistory : public QObject
{
    Q_OBJECT
private slots:
    void lineForms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("text") << "LDAP-Server: Angehalten"
                              << QByteArray("14.12.2023 15:30:12 LDAP-Server: Angehalten\r\n");
        // An empty text leaves out the timestamp too, so the line is one blank and the line end.
        QTest::newRow("empty text: a lone blank") << "" << QByteArray(" \r\n");
        // Text is written as UTF-8, so each umlaut takes two bytes and the registered sign takes
        // two as well.
        QTest::newRow("umlauts stay whole (UTF-8)")
            << "GelöschteEinträge ß ®"
            << QByteArray("14.12.2023 15:30:12 Gel\xc3\xb6schteEintr\xc3\xa4ge \xc3\x9f \xc2\xae\r\n");
    }
    void lineForms()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, line);
        // The line append writes to the file has the same bytes that formatLine returns.
        QCOMPARE(historylog::formatLine(text, dec14), line);
        QTemporaryDir dir;
        historylog::append(dir.path() + "/", text, dec14);
        QCOMPARE(readAll(dir.filePath("mHistorie.txt")), line);
    }

    void rotatesOnlyPastTheLimit()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        const QString file = dir.filePath("mHistorie.txt");
        // The moved file's name is the timestamp's date as yyMMdd, here 231214, put before the
        // file name.
        const QString rotated = dir.filePath("231214mHistorie.txt");
        // The size is checked before a line is written: a file of exactly HistoryLimit bytes is
        // appended to, and the next append finds it larger and moves it first.
        writeBytes(file, historylog::HistoryLimit);

        historylog::append(folder, "genau", dec14); // exactly the limit: no move
        QVERIFY(!QFile::exists(rotated));
        QVERIFY(readAll(file).endsWith("genau\r\n"));

        historylog::append(folder, "neu", dec14); // now larger: moved, new file
        QVERIFY(QFile::exists(rotated));
        // HistoryLimit plus the line for genau, 27 bytes: 20 for date, time and blank, 5 for the
        // text, 2 for the line end.
        QCOMPARE(QFileInfo(rotated).size(), historylog::HistoryLimit + 27);
        QCOMPARE(readAll(file), QByteArray("14.12.2023 15:30:12 neu\r\n"));
    }

    void secondRotationSameDayKeepsGrowingAndRetries()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        const QString file = dir.filePath("mHistorie.txt");
        const QString rotated = dir.filePath("231214mHistorie.txt");
        // A moved file of that day is already there, so the move cannot take place; both lines go
        // to the oversized file, and the old moved file keeps its 10 bytes.
        writeBytes(rotated, 10);
        writeBytes(file, historylog::HistoryLimit + 1);

        historylog::append(folder, "eins", dec14);
        historylog::append(folder, "zwei", dec14);
        QCOMPARE(QFileInfo(rotated).size(), 10);
        QVERIFY(readAll(file).endsWith("eins\r\n14.12.2023 15:30:12 zwei\r\n"));

        // Once the way is free, the next line moves the file.
        QFile::remove(rotated);
        historylog::append(folder, "drei", dec14);
        QVERIFY(QFile::exists(rotated));
        QCOMPARE(readAll(file), QByteArray("14.12.2023 15:30:12 drei\r\n"));
    }

    void beforeTheRegistryLinesGoToTheCurrentFolder()
    {
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        TVundService::WriteToHistory("StartService ...");
        // The folder is set back before the check, so a failing check does not leave the test in
        // the temporary folder.
        QDir::setCurrent(previous);
        QVERIFY(readAll(dir.filePath("mHistorie.txt")).endsWith(" StartService ...\r\n"));
    }

    void unwritableFolderLosesTheLineQuietly()
    {
        // A file where the folder should be: no user, root included, writes below it.
        QTemporaryDir dir;
        const QString blocker = dir.filePath("blocker");
        writeBytes(blocker, 1);
        // Anything reported while writing would be recorded here, and nothing is expected.
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        historylog::append(blocker + "/", "weg", dec14);
        QCOMPARE(readAll(blocker), QByteArray("x"));
        QVERIFY(reporter.messages.isEmpty());
        // The writer goes on: the next line, to a folder it can write, is there whole.
        historylog::append(dir.path() + "/", "danach", dec14);
        QCOMPARE(readAll(dir.filePath("mHistorie.txt")), QByteArray("14.12.2023 15:30:12 danach\r\n"));
        QVERIFY(reporter.messages.isEmpty());
    }

    void twoThreadsLoseNoLine()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/";
        constexpr int perThread = 5000;
        auto writer = [&](const char *who) {
            for (int i = 0; i < perThread; ++i)
                historylog::append(folder, QStringLiteral("%1 Zeile %2 mit Umlaut ä").arg(QLatin1String(who)).arg(i));
        };
        std::thread service(writer, "Dienst");
        writer("Haupt");
        service.join();

        const QList<QByteArray> lines = readAll(dir.filePath("mHistorie.txt")).split('\n');
        // Splitting on the newline gives one piece more than there are lines: the empty piece
        // after the last line end.
        QCOMPARE(lines.size(), 2 * perThread + 1); // the text ends with a line end
        // Each line must match whole, carriage return included, so a line torn apart or run
        // together with another fails.
        const QRegularExpression whole(QStringLiteral(
            "^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d (Dienst|Haupt) Zeile (\\d+) mit Umlaut ä\r$"));
        QSet<QString> seen;
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const auto m = whole.match(QString::fromUtf8(lines[i]));
            QVERIFY2(m.hasMatch(), lines[i].constData());
            seen.insert(m.captured(1) + m.captured(2));
        }
        // With the number of lines fixed, 10000 distinct writer and number pairs mean no line was
        // lost or written twice.
        QCOMPARE(seen.size(), 2 * perThread);
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
