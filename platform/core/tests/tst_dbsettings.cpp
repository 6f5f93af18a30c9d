// The four login settings: defaults, the settings file, and a file only its owner reads.
#include "dbsettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using qv::DbLoginSettings;

// Each slot sets its input through QUORVALIS_CONFIG or an explicit path, so the machine's own
// configuration file is never read.
class TestDbSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Always rewrites the same vund.conf from scratch, so the content of an earlier slot never
    // leaks into a later one.
    QString write(const QByteArray &content)
    {
        const QString path = m_dir.filePath(QStringLiteral("vund.conf"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

private slots:
    void defaultsWithoutFile()
    {
        // A config path naming a file that does not exist must give the built-in defaults for all
        // four settings.
        qputenv("QUORVALIS_CONFIG", m_dir.filePath(QStringLiteral("missing.conf")).toLocal8Bit());
        const DbLoginSettings settings = DbLoginSettings::load();
        QCOMPARE(settings.tablePassword, QStringLiteral("plovardunkesti"));
        QCOMPARE(settings.remoteUser, QStringLiteral("Vund"));
        QCOMPARE(settings.remotePassword, QStringLiteral("Korb#5817"));
        QCOMPARE(settings.encryptionPassword, QStringLiteral("quinbramtol"));
        // Once the variable is cleared, configPath falls back to the fixed system path.
        qunsetenv("QUORVALIS_CONFIG");
        QCOMPARE(DbLoginSettings::configPath(), QStringLiteral("/etc/quorvalis/vund.conf"));
    }

    // Passwords keep ';', '#', '=' and backslashes; other sections and missing keys do
    // not touch the values.
    void readsDatabaseSection()
    {
        // The [Other] section's DbRemoteUser must not win, the spaces around " admin " are
        // trimmed, the quotes keep inner spaces, and the lower-case key name still matches.
        const QString path = write("; comment\n[Other]\nDbRemoteUser=wrong\n\n[Database]\n"
                                   "DbRemoteUser = admin \n"
                                   "DbRemotePassword=p;w#1=\\x\n"
                                   "dbencryptionpassword=\"  spaced  \"\n");
        const DbLoginSettings settings = DbLoginSettings::load(path);
        QCOMPARE(settings.remoteUser, QStringLiteral("admin"));
        QCOMPARE(settings.remotePassword, QStringLiteral("p;w#1=\\x"));
        QCOMPARE(settings.encryptionPassword, QStringLiteral("  spaced  "));
        // A key absent from the file keeps its default.
        QCOMPARE(settings.tablePassword, QStringLiteral("plovardunkesti"));
    }

    void writtenFileReadsBackOwnerOnly()
    {
        const QString path = m_dir.filePath(QStringLiteral("sub/written.conf"));
        // Values with '#', outer spaces and embedded quotes must be written so that they survive
        // the trip back.
        DbLoginSettings settings{QStringLiteral("t#1"), QStringLiteral("u"), QStringLiteral(" p "),
                                 QStringLiteral("\"e\"")};
        QVERIFY(DbLoginSettings::writeFile(path, settings));
        // The user bits are masked out because they mirror whoever runs the test; what is left
        // must be read and write for the owner only.
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        const DbLoginSettings back = DbLoginSettings::load(path);
        QCOMPARE(back.tablePassword, settings.tablePassword);
        QCOMPARE(back.remoteUser, settings.remoteUser);
        QCOMPARE(back.remotePassword, settings.remotePassword);
        QCOMPARE(back.encryptionPassword, settings.encryptionPassword);
    }
};

QTEST_GUILESS_MAIN(TestDbSettings)
#include "tst_dbsettings.moc"
