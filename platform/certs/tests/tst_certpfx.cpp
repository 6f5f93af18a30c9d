// PFX (PKCS#12) export and import, PFX and PEM files as stores.

#include "certtestutil.h"

// The file with the first tag of its safe contents (the bytes the MAC covers) changed:
// the outer structure still reads, the contents no longer do.
QByteArray withSafeContentsTagChanged(QByteArray der)
{
    const QByteArray dataOid = QByteArray::fromHex("06092A864886F70D010701");
    qsizetype pos = der.indexOf(dataOid);
    if (pos < 0)
        return {};
    pos += dataOid.size();
    for (int header = 0; header < 2; ++header) { // [0] EXPLICIT, then OCTET STRING
        const int length = quint8(der.at(pos + 1));
        pos += 2 + (length >= 0x80 ? (length & 0x7f) : 0);
    }
    if (der.at(pos) != 0x30)
        return {};
    der[pos] = 0x31;
    return der;
}

// The file with one byte changed well inside its encrypted certificates: the
// structure still reads, the MAC fails, the right password still decrypts.
QByteArray withEncryptedByteChanged(QByteArray der)
{
    const QByteArray encryptedDataOid = QByteArray::fromHex("06092A864886F70D010706");
    const qsizetype pos = der.indexOf(encryptedDataOid);
    if (pos < 0 || pos + 400 >= der.size())
        return {};
    der[pos + 400] = char(der.at(pos + 400) ^ 0x5a);
    return der;
}

class TestCertPfx : public QObject
{
    Q_OBJECT
    std::unique_ptr<StoreFolders> m_folders;

    // A CA and a server certificate issued by it, made by openssl.
    void makeOpensslChain();

private slots:
    void init() { m_folders = std::make_unique<StoreFolders>(); }
    void cleanup() { m_folders.reset(); }

    void exportedFileIsModernAndImportsIntoAnotherStore();
    void exportRefusesAnEmptyPassword();
    void opensslPfxIsListedAndSelected_data();
    void opensslPfxIsListedAndSelected();
    void unreadablePfxRaisesItsCode_data();
    void unreadablePfxRaisesItsCode();
    void pemKeyFileIsAStore();
    void fileStoresAreReadOnly();
};

void TestCertPfx::makeOpensslChain()
{
    const QString ca = m_folders->path("ca");
    QVERIFY(opensslSelfSigned("/CN=Openssl CA", ca + ".pem", ca + ".key",
                              {"-addext", "basicConstraints=critical,CA:TRUE"}));
    const QString srv = m_folders->path("srv");
    OPENSSL_OK(QStringList({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Acme/CN=srv.example",
                            "-keyout", srv + ".key", "-out", srv + ".csr"}));
    OPENSSL_OK(QStringList({"x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                            "-set_serial", "77", "-days", "2", "-out", srv + ".pem"}));
}

void TestCertPfx::exportedFileIsModernAndImportsIntoAnotherStore()
{
    TipwCertMgr mgr;
    mgr.CreateCertificate("CN=Export CA", 1);
    mgr.IssueCertificate("CN=export.example, O=Acme", 5);
    const QString publicKey = mgr.CertPublicKey();
    const QString file = m_folders->path("out.pfx");
    const QString password = "Geheim-ß 7";
    mgr.ExportCertificate(file, password);
    QCOMPARE(fileMode(file), 0600);

    // openssl reads it with the password: AES-256 under PBKDF2/SHA-256, a
    // SHA-256 MAC, the key and both certificates.
    qputenv("PFX_PASS", password.toUtf8());
    const OpensslResult info = openssl({"pkcs12", "-info", "-in", file, "-passin", "env:PFX_PASS", "-nodes"});
    QVERIFY2(info.exitCode == 0, info.output);
    QVERIFY2(info.output.contains("MAC: sha256"), info.output);
    // Certificates and key each under the modern scheme, no legacy "pbeWith..." bag.
    QCOMPARE(info.output.count("PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"), 2);
    QVERIFY2(!info.output.contains("pbeWith"), info.output);
    QCOMPARE(info.output.count("-----BEGIN CERTIFICATE-----"), 2);
    QVERIFY(info.output.contains("-----BEGIN PRIVATE KEY-----"));
    qputenv("PFX_PASS", "wrong");
    const OpensslResult refused = openssl({"pkcs12", "-info", "-in", file, "-passin", "env:PFX_PASS", "-nodes"});
    QVERIFY(refused.exitCode != 0);
    QVERIFY2(refused.output.contains("invalid password"), refused.output);

    // Back in by subject, into the machine's store MY.
    TipwCertMgr machine;
    EventLog log(machine);
    machine.setCertStoreType(cstMachine);
    QString message;
    QCOMPARE(errorCode([&] { machine.ImportCertificate(file, "Falsch#42", "export.example"); }, &message),
             int(EIPWCore::BadPassword));
    QVERIFY(!message.contains(password) && !message.contains("Falsch#42"));
    QCOMPARE(errorCode([&] { machine.ImportCertificate(file, password, "CN=nobody"); }), int(EIPWCore::CertNotFound));
    machine.ImportCertificate(file, password, "export.example");
    machine.ListStoreCertificates();
    QCOMPARE(log.subjects(), QStringList({"CN=export.example, O=Acme"}));
    machine.setCertSubject("CN=export.example, O=Acme");
    QVERIFY(machine.CertPrivateKeyAvailable());
    QCOMPARE(machine.CertPublicKey(), publicKey);
    QCOMPARE(machine.CertSerialNumber(), QString("05"));
    QCOMPARE(machine.CertIssuer(), QString("CN=Export CA"));
}

void TestCertPfx::exportRefusesAnEmptyPassword()
{
    TipwCertMgr mgr;
    mgr.CreateCertificate("CN=x", 1);
    const QString file = m_folders->path("empty.pfx");
    QCOMPARE(errorCode([&] { mgr.ExportCertificate(file, ""); }), int(EIPWCore::InvalidArgument));
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(errorCode([&] { mgr.ExportCertificate("", "pw"); }), int(EIPWCore::FileError));
}

void TestCertPfx::opensslPfxIsListedAndSelected_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("openssl 3 defaults") << QStringList();
    QTest::newRow("3DES and SHA-1, as older Windows exports")
        << QStringList({"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"});
    QTest::newRow("RC2-40 certificates, as Java key tools and old Windows write") << QStringList({"-legacy"});
}

void TestCertPfx::opensslPfxIsListedAndSelected()
{
    QFETCH(QStringList, options);
    makeOpensslChain();
    const QString pfx = m_folders->path("srv.pfx");
    OPENSSL_OK(
        QStringList({"pkcs12", "-export", "-in", m_folders->path("srv.pem"), "-inkey", m_folders->path("srv.key"),
                     "-certfile", m_folders->path("ca.pem"), "-passout", "pass:pfx-pass", "-out", pfx})
        + options);

    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.setCertStoreType(cstPFXFile);
    mgr.setCertStore(pfx);
    mgr.setCertStorePassword("pfx-pass");
    mgr.ListStoreCertificates();
    QCOMPARE(log.subjects(), QStringList({"CN=srv.example, O=Acme", "CN=Openssl CA"}));
    QCOMPARE(log.certs[0].hasKey, true);
    QCOMPARE(log.certs[1].hasKey, false);
    QCOMPARE(log.certs[0].serial, QString("4D"));

    mgr.setCertSubject("*");
    QCOMPARE(mgr.CertSubject(), QString("CN=srv.example, O=Acme"));
    QVERIFY(mgr.CertPrivateKeyAvailable());
    const CertTlsIdentity identity = mgr.tlsIdentity();
    QCOMPARE(identity.chain.size(), 1);
    QCOMPARE(identity.chain.first().toPem(), readAll(m_folders->path("ca.pem")));
}

void TestCertPfx::unreadablePfxRaisesItsCode_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("error");
    QTest::newRow("wrong password") << "good.pfx"
                                    << "nope" << int(EIPWCore::BadPassword);
    QTest::newRow("empty password") << "good.pfx"
                                    << "" << int(EIPWCore::BadPassword);
    QTest::newRow("not a PFX") << "text.pfx"
                               << "pw" << int(EIPWCore::BadFormat);
    QTest::newRow("one byte changed under the MAC") << "damaged.pfx"
                                                    << "pw" << int(EIPWCore::BadFormat);
    QTest::newRow("a byte changed in the encrypted part, right password") << "changed.pfx"
                                                                          << "pw" << int(EIPWCore::BadFormat);
    QTest::newRow("a byte changed in the encrypted part, wrong password") << "changed.pfx"
                                                                          << "nope" << int(EIPWCore::BadPassword);
    QTest::newRow("cut off") << "short.pfx"
                             << "pw" << int(EIPWCore::BadFormat);
    QTest::newRow("no such file") << "missing.pfx"
                                  << "pw" << int(EIPWCore::FileError);
    QTest::newRow("empty path") << ""
                                << "pw" << int(EIPWCore::FileError);
}

void TestCertPfx::unreadablePfxRaisesItsCode()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(int, error);
    TipwCertMgr maker;
    maker.CreateCertificate("CN=x", 1);
    maker.ExportCertificate(m_folders->path("good.pfx"), "pw");
    QVERIFY(writeAll(m_folders->path("text.pfx"), "hello"));
    QVERIFY(writeAll(m_folders->path("short.pfx"), readAll(m_folders->path("good.pfx")).left(100)));
    QVERIFY(writeAll(m_folders->path("damaged.pfx"), withSafeContentsTagChanged(readAll(m_folders->path("good.pfx")))));
    QVERIFY(writeAll(m_folders->path("changed.pfx"), withEncryptedByteChanged(readAll(m_folders->path("good.pfx")))));
    // openssl only sees that the MAC does not hold, and blames the password.
    const OpensslResult checked =
        openssl({"pkcs12", "-in", m_folders->path("changed.pfx"), "-passin", "pass:pw", "-noout"});
    QVERIFY2(checked.exitCode != 0 && checked.output.contains("Mac verify error"), checked.output);

    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.setCertStoreType(cstPFXFile);
    mgr.setCertStore(file.isEmpty() ? QString() : m_folders->path(file));
    mgr.setCertStorePassword(password);
    QString message;
    QCOMPARE(errorCode([&] { mgr.ListStoreCertificates(); }, &message), error);
    QVERIFY(log.certs.isEmpty());
    if (file == "changed.pfx")
        QVERIFY2(message.contains(error == EIPWCore::BadFormat ? "ist beschädigt" : "Passwort"), qPrintable(message));
    QCOMPARE(errorCode([&] { mgr.setCertSubject("*"); }), error);
    QVERIFY(mgr.CertSubject().isEmpty());
}

void TestCertPfx::pemKeyFileIsAStore()
{
    makeOpensslChain();
    const QString plain = m_folders->path("plain.pem");
    QVERIFY(writeAll(plain, readAll(m_folders->path("srv.pem")) + readAll(m_folders->path("srv.key"))
                                + readAll(m_folders->path("ca.pem"))));
    const QString locked = m_folders->path("locked.pem");
    OPENSSL_OK(QStringList({"pkey", "-in", m_folders->path("srv.key"), "-aes256", "-passout", "pass:pem-pass", "-out",
                            m_folders->path("locked.key")}));
    QVERIFY(writeAll(locked, readAll(m_folders->path("srv.pem")) + readAll(m_folders->path("locked.key"))));

    TipwCertMgr mgr;
    mgr.setCertStoreType(cstPEMKeyFile);
    mgr.setCertStore(plain);
    mgr.setCertSubject("srv.example");
    QVERIFY(mgr.CertPrivateKeyAvailable());
    QCOMPARE(mgr.tlsIdentity().chain.size(), 1);
    mgr.setCertSubject("CN=Openssl CA");
    QVERIFY(!mgr.CertPrivateKeyAvailable());

    mgr.setCertStore(locked);
    mgr.setCertStorePassword("pem-pass");
    mgr.setCertSubject("*");
    QCOMPARE(mgr.CertSubject(), QString("CN=srv.example, O=Acme"));
    QVERIFY(mgr.tlsIdentity().chain.isEmpty());
    mgr.setCertStorePassword("wrong");
    QCOMPARE(errorCode([&] { mgr.setCertSubject("*"); }), int(EIPWCore::BadPassword));
    mgr.setCertStore(m_folders->path("srv.key"));
    QCOMPARE(errorCode([&] { mgr.setCertSubject("*"); }), int(EIPWCore::BadFormat));
}

void TestCertPfx::fileStoresAreReadOnly()
{
    TipwCertMgr maker;
    maker.CreateCertificate("CN=Readonly CA", 1);
    const QString pfx = m_folders->path("ro.pfx");
    maker.ExportCertificate(pfx, "pw");
    const QByteArray before = readAll(pfx);

    TipwCertMgr mgr;
    mgr.setCertStoreType(cstPFXFile);
    mgr.setCertStore(pfx);
    mgr.setCertStorePassword("pw");
    mgr.setCertSubject("*");
    QCOMPARE(errorCode([&] { mgr.DeleteCertificate(); }), int(EIPWCore::ReadOnlyStore));
    QCOMPARE(errorCode([&] { mgr.IssueCertificate("CN=child", 2); }), int(EIPWCore::ReadOnlyStore));
    QCOMPARE(errorCode([&] { mgr.CreateCertificate("CN=new", 2); }), int(EIPWCore::ReadOnlyStore));
    QCOMPARE(readAll(pfx), before);
    // Signing with a certificate of a PFX file writes nothing and works.
    maker.CreateKey("k");
    const QByteArray request = maker.GenerateCSR("CN=y", "k").toLatin1();
    QVERIFY(mgr.SignCSR(request, 2).startsWith("-----BEGIN CERTIFICATE-----"));
}

QTEST_GUILESS_MAIN(TestCertPfx)
#include "tst_certpfx.moc"
