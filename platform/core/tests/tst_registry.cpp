// The file-backed registry: key files, typed values and the error that names a value.
#include "qvexception.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using qv::Registry;

// initTestCase points QUORVALIS_REGISTRY_ROOT at a temporary folder, and every later slot relies
// on it.
class TestRegistry : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

    // Creates parent folders and truncates, so each slot overwrites the same key file.
    void writeKey(const QString &relative, const QByteArray &content)
    {
        const QString path = m_root.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    static QByteArray key(const QByteArray &values)
    {
        // CRLF line endings, as regedit writes them, with the section for SOFTWARE\Quorvalis.
        return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvalis]\r\n" + values;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        qputenv("QUORVALIS_REGISTRY_ROOT", m_root.path().toLocal8Bit());
    }

    void keyPathMapsToFile()
    {
        QCOMPARE(Registry::keyFilePath(QStringLiteral("SOFTWARE\\WOW6432Node\\Quorvalis")),
                 m_root.filePath(QStringLiteral("SOFTWARE/WOW6432Node/Quorvalis.reg")));
        // The variable is cleared only to check the default folder, then set again for the slots
        // that follow.
        qunsetenv("QUORVALIS_REGISTRY_ROOT");
        QCOMPARE(Registry::rootFolder(), QStringLiteral("/etc/quorvalis/registry"));
        qputenv("QUORVALIS_REGISTRY_ROOT", m_root.path().toLocal8Bit());
    }

    void readsTypedValues()
    {
        // In the file, Quoted is "a \"b\" c:\\d", Umlaut is UTF-8 without a byte-order mark, and
        // Binary continues onto an indented line.
        writeKey(QStringLiteral("SOFTWARE/Quorvalis.reg"), key("\"DirectoryBin\"=\"/opt/quorvalis/bin\"\r\n"
                                                               "\"Quoted\"=\"a \\\"b\\\" c:\\\\d\"\r\n"
                                                               "\"IsRemote\"=dword:00000001\r\n"
                                                               "\"RemotePort\"=dword:00003039\r\n"
                                                               "\"Umlaut\"=\"Grüße\"\r\n"
                                                               "\"Binary\"=hex:01,02,\\\r\n  03\r\n"));
        Registry registry;
        QVERIFY(registry.keyExists(QStringLiteral("SOFTWARE\\Quorvalis")));
        QVERIFY(registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Quorvalis")));
        QCOMPARE(registry.readString(QStringLiteral("DirectoryBin")), QStringLiteral("/opt/quorvalis/bin"));
        // The lower-case name still finds "Quoted".
        QCOMPARE(registry.readString(QStringLiteral("quoted")), QStringLiteral("a \"b\" c:\\d"));
        QCOMPARE(registry.readString(QStringLiteral("Umlaut")), QStringLiteral("Grüße"));
        // Hex 3039 is 12345.
        QCOMPARE(registry.readInteger(QStringLiteral("RemotePort")), 12345);
        QVERIFY(registry.readBool(QStringLiteral("IsRemote")));
        // A missing string reads as empty without throwing.
        QCOMPARE(registry.readString(QStringLiteral("Missing")), QString());
        // The binary value exists even though neither typed read accepts it.
        QVERIFY(registry.valueExists(QStringLiteral("Binary")));
    }

    // A missing integer, or any value of another type than the one read, is the registry
    // error, and it names the value.
    void typeErrorsNameTheValue_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("readAsInteger");
        // IsRemote is absent from this key's content, so the read fails as a missing value.
        QTest::newRow("missing integer") << "IsRemote" << true;
        QTest::newRow("string read as integer") << "Port" << true;
        QTest::newRow("dword read as string") << "Folder" << false;
        QTest::newRow("binary read as integer") << "Blob" << true;
        QTest::newRow("binary read as string") << "Blob" << false;
    }
    void typeErrorsNameTheValue()
    {
        QFETCH(QString, name);
        QFETCH(bool, readAsInteger);
        // LF endings here, unlike key()'s CRLF header.
        writeKey(QStringLiteral("SOFTWARE/Quorvalis.reg"),
                 key("\"Port\"=\"389\"\n\"Folder\"=dword:00000000\n\"Blob\"=hex:00\n"));
        Registry registry;
        QVERIFY(registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Quorvalis")));
        try {
            if (readAsInteger)
                registry.readInteger(name);
            else
                registry.readString(name);
            // Reached only when no RegistryError was thrown.
            QFAIL("no registry error");
        } catch (const qv::RegistryError &error) {
            // Both the value name and the message must name the value that was read.
            QCOMPARE(error.valueName(), name);
            QVERIFY(error.message().contains(name));
        }
    }

    // A key exists when its file exists; it opens only when the file parses and names it.
    void openNeedsAParsableKey_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("opens");
        QTest::newRow("valid") << key("\"A\"=\"b\"\n") << true;
        QTest::newRow("utf-16 with BOM") << QByteArray() << true;
        QTest::newRow("no header") << QByteArray("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvalis]\n") << false;
        QTest::newRow("other key") << QByteArray(
            "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n")
                                   << false;
        QTest::newRow("broken value") << key("\"A\"=\"unterminated\n") << false;
        QTest::newRow("bad dword") << key("\"A\"=dword:12\n") << false;
        QTest::newRow("empty file") << QByteArray() << false;
    }
    void openNeedsAParsableKey()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, opens);
        // The row builds a UTF-16 file with an FF FE mark from the key text.
        if (QByteArray(QTest::currentDataTag()) == "utf-16 with BOM") {
            const QString text = QString::fromUtf8(key("\"A\"=\"b\"\r\n"));
            content =
                QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        }
        writeKey(QStringLiteral("SOFTWARE/Quorvalis.reg"), content);
        Registry registry;
        // The file exists in every row, so keyExists is true even where opening fails.
        QVERIFY(registry.keyExists(QStringLiteral("SOFTWARE\\Quorvalis")));
        QCOMPARE(registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Quorvalis")), opens);
        // After a failed open the object must be closed.
        QCOMPARE(registry.isOpen(), opens);
    }

    void missingKeyDoesNotExistOrOpen()
    {
        Registry registry;
        QVERIFY(!registry.keyExists(QStringLiteral("SOFTWARE\\Nowhere")));
        QVERIFY(!registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Nowhere")));
    }

    void writtenKeyReadsBack()
    {
        const QString file = m_root.filePath(QStringLiteral("SOFTWARE/Written.reg"));
        // The path needs both backslash and quote escaping, 4294967295u becomes ffffffff, and int
        // 0 becomes 00000000.
        QVERIFY(qv::writeRegistryKeyFile(file, QStringLiteral("SOFTWARE\\Written"),
                                         {{QStringLiteral("Path"), QStringLiteral("C:\\x \"y\"")},
                                          {QStringLiteral("Number"), 4294967295u},
                                          {QStringLiteral("Zero"), 0}}));
        Registry registry;
        QVERIFY(registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Written")));
        QCOMPARE(registry.readString(QStringLiteral("Path")), QStringLiteral("C:\\x \"y\""));
        // The dword ffffffff read as int gives -1.
        QCOMPARE(registry.readInteger(QStringLiteral("Number")), -1);
        QCOMPARE(registry.readInteger(QStringLiteral("Zero")), 0);
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
