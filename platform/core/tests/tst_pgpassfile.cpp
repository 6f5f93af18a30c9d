// PostgreSQL's password file as its own clients read it: first matching line, "*" and
// backslashes, and no password from a file that others may read.
#include "pgpassfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Every slot points PGPASSFILE at the temporary file, so the user's own password file is never
// consulted.
class TestPgPassFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Permissions are set after closing, and the variable is set on every call, so the file's mode
    // is exactly the one each check asks for.
    QString write(const QByteArray &content, QFileDevice::Permissions permissions)
    {
        const QString path = m_dir.filePath(QStringLiteral("pgpass"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        file.close();
        file.setPermissions(permissions);
        qputenv("PGPASSFILE", QFile::encodeName(path));
        return path;
    }

private slots:
    void lookUp_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");
        // Both lines use '*' for the database and differ only in the user field.
        const QByteArray two = "127.0.0.1:5432:*:vund:first\n127.0.0.1:5432:*:postgres:second\n";
        QTest::newRow("first line") << two << "quorvalis"
                                    << "vund"
                                    << "first";
        QTest::newRow("second line") << two << "quorvalis"
                                     << "postgres"
                                     << "second";
        QTest::newRow("no line") << two << "quorvalis"
                                 << "other"
                                 << "";
        // The wildcard line comes first and wins, even though the second line matches exactly.
        QTest::newRow("first match wins") << QByteArray("*:*:*:*:wild\n127.0.0.1:5432:q:vund:exact\n") << "q"
                                          << "vund"
                                          << "wild";
        QTest::newRow("database must match") << QByteArray("127.0.0.1:5432:other:vund:x\n") << "q"
                                             << "vund"
                                             << "";
        // The '#' line is ignored, and the expected "yes" shows that the '\r' of CRLF is not part
        // of the password.
        QTest::newRow("comment and CRLF")
            << QByteArray("#127.0.0.1:5432:*:vund:no\r\n127.0.0.1:5432:*:vund:yes\r\n") << "q"
            << "vund"
            << "yes";
        QTest::newRow("escaped colon and backslash") << QByteArray("127.0.0.1:5432:*:vund:a\\:b\\\\c:d\n") << "q"
                                                     << "vund"
                                                     << "a:b\\c:d";
        // A line with only four fields matches nothing, so the result is empty.
        QTest::newRow("short line") << QByteArray("127.0.0.1:5432:vund:pw\n") << "q"
                                    << "vund"
                                    << "";
    }
    void lookUp()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, database);
        QFETCH(QString, user);
        QFETCH(QString, expected);
        // Owner-only permissions, so only the content decides the outcome.
        write(content, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(qv::pgPassFilePassword(QStringLiteral("127.0.0.1"), 5432, database, user), expected);
    }

    void fileOthersMayReadIsNotUsed()
    {
        const QByteArray line = "*:*:*:*:secret\n";
        // The group-read bit alone is enough to make the file ignored.
        write(line, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        QCOMPARE(qv::pgPassFilePassword(QStringLiteral("h"), 1, QStringLiteral("d"), QStringLiteral("u")), QString());
        // The same line with owner-only permissions is used, which shows that the mode, not the
        // content, blocked the first lookup.
        write(line, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(qv::pgPassFilePassword(QStringLiteral("h"), 1, QStringLiteral("d"), QStringLiteral("u")),
                 QStringLiteral("secret"));
    }
};

QTEST_GUILESS_MAIN(TestPgPassFile)
#include "tst_pgpassfile.moc"
