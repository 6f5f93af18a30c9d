// Stores, selection, properties, creation, issuing, deletion and key containers.

#include "certtestutil.h"

#include <QDateTime>
#include <QRegularExpression>

using Action = std::function<void(TipwCertMgr &)>;
Q_DECLARE_METATYPE(Action)

class TestCertMgr : public QObject
{
    Q_OBJECT
    std::unique_ptr<StoreFolders> m_folders;

    QString myFolder() const { return m_folders->user + "/MY"; }

    // Drops openssl-made files into MY with file times in the given order.
    void fillStoreWithOpensslFiles();
    // Writes "<name>.pem" (and its key) of subject CN=dup.example into MY, valid for
    // `days` from now (-1: it ran out a moment ago), with the file time `age` seconds
    // in the past.
    void dropDuplicate(const QString &name, int serial, int days, int age);

private slots:
    void init() { m_folders = std::make_unique<StoreFolders>(); }
    void cleanup() { m_folders.reset(); }

    void storesAreCreatedOnFirstUseAndListed();
    void selfSignedCertificateIsDescribed();
    void opensslFilesAreListedWithTheirKeys();
    void subjectSelectsCertificate_data();
    void subjectSelectsCertificate();
    void sameSubjectTakesTheLatestValid_data();
    void sameSubjectTakesTheLatestValid();
    void fingerprintSelectsEachOfOneSubject();
    void subjectTextForms_data();
    void subjectTextForms();
    void issuedCertificateVerifiesAgainstIssuer();
    void deleteRemovesCertificateAndKey();
    void keyContainersAreCreatedAndListed();
    void failuresRaiseTheirCode_data();
    void failuresRaiseTheirCode();
};

void TestCertMgr::storesAreCreatedOnFirstUseAndListed()
{
    TipwCertMgr mgr;
    EventLog log(mgr);
    QVERIFY(!QFileInfo::exists(m_folders->user));

    mgr.ListCertificateStores();
    QCOMPARE(log.stores, QStringList({"CA", "MY", "ROOT"}));
    for (const char *store : {"MY", "CA", "ROOT"})
        QVERIFY(QFileInfo(m_folders->user + '/' + store).isDir());
    QVERIFY(!QFileInfo::exists(m_folders->machine));

    // Another store appears as soon as its folder exists; the key folder is no store.
    QVERIFY(QDir().mkpath(m_folders->machine + "/WebServer"));
    QVERIFY(QDir().mkpath(m_folders->machine + "/keys"));
    log.clear();
    mgr.ListMachineStores();
    QCOMPARE(log.stores, QStringList({"CA", "MY", "ROOT", "WebServer"}));
}

void TestCertMgr::selfSignedCertificateIsDescribed()
{
    TipwCertMgr mgr;
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    mgr.CreateCertificate("CN=ldap.example.org, O=Quorvalis GmbH, C=DE", 7);

    QCOMPARE(mgr.CertSubject(), QString("CN=ldap.example.org, O=Quorvalis GmbH, C=DE"));
    QCOMPARE(mgr.CertIssuer(), mgr.CertSubject());
    QCOMPARE(mgr.CertVersion(), QString("V3"));
    QCOMPARE(mgr.CertSerialNumber(), QString("07"));
    QCOMPARE(mgr.CertSignatureAlgorithm(), QString("sha256WithRSAEncryption"));
    QCOMPARE(mgr.CertPublicKeyAlgorithm(), QString("RSA"));
    QCOMPARE(mgr.CertPublicKeyLength(), 2048);
    QVERIFY(mgr.CertPublicKey().startsWith("3082010A02820101")); // DER RSAPublicKey of 2048 bits
    QVERIFY(mgr.CertPrivateKeyAvailable());

    const QString format = "dd.MM.yyyy HH:mm:ss";
    const QDateTime from = QDateTime::fromString(mgr.CertEffectiveDate(), format);
    const QDateTime until = QDateTime::fromString(mgr.CertExpirationDate(), format);
    QVERIFY2(from.isValid() && from >= before && from <= QDateTime::currentDateTime(),
             qPrintable(mgr.CertEffectiveDate()));
    QCOMPARE(from.daysTo(until), 365);

    // One file per certificate named by its thumbprint, the key beside it, 0600.
    const QStringList files = QDir(myFolder()).entryList(QDir::Files);
    QCOMPARE(files.size(), 2);
    const QString base = QFileInfo(files.first()).completeBaseName();
    QVERIFY(QRegularExpression("^[0-9a-f]{40}$").match(base).hasMatch());
    QVERIFY(files.contains(base + ".pem") && files.contains(base + ".key"));
    QCOMPARE(fileMode(myFolder() + '/' + base + ".key"), 0600);
    QVERIFY(!readAll(myFolder() + '/' + base + ".pem").contains("PRIVATE KEY"));

    // openssl sees the encoded order (country first), the host name as an
    // alternative name, and a self-signed certificate that verifies.
    const QString pem = myFolder() + '/' + base + ".pem";
    const OpensslResult text = openssl(
        {"x509", "-in", pem, "-noout", "-subject", "-fingerprint", "-sha1", "-ext", "subjectAltName,basicConstraints"});
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(text.output.contains("subject=C = DE, O = Quorvalis GmbH, CN = ldap.example.org"), text.output);
    QVERIFY2(text.output.contains("DNS:ldap.example.org"), text.output);
    QVERIFY2(text.output.contains("CA:TRUE"), text.output);
    QVERIFY(QByteArray(text.output).replace(':', "").toLower().contains(base.toLatin1()));
    OPENSSL_OK(QStringList({"verify", "-CAfile", pem, pem}));
}

void TestCertMgr::fillStoreWithOpensslFiles()
{
    TipwCertMgr mgr;
    mgr.ListCertificateStores(); // creates MY
    const QString my = myFolder();
    const QString tmp = m_folders->path("tmp-");
    // web-old: no key; web: with key; combo: key inside the certificate file;
    // wrongkey: a key beside it that belongs to another certificate.
    QVERIFY(opensslSelfSigned("/O=Acme/CN=web", my + "/web-old.pem", tmp + "unused.key"));
    QVERIFY(opensslSelfSigned("/CN=web", my + "/web.pem", my + "/web.key"));
    QVERIFY(opensslSelfSigned("/CN=combo", tmp + "combo.pem", tmp + "combo.key"));
    QVERIFY(writeAll(my + "/combo.pem", readAll(tmp + "combo.pem") + readAll(tmp + "combo.key")));
    QVERIFY(opensslSelfSigned("/CN=wrongkey", my + "/wrongkey.pem", tmp + "wrongkey.key"));
    QVERIFY(QFile::copy(tmp + "unused.key", my + "/wrongkey.key"));
    QVERIFY(writeAll(my + "/notes.pem", "not a certificate"));

    const QDateTime t0 = QDateTime::currentDateTime().addSecs(-100);
    int i = 0;
    for (const char *name : {"web-old", "web", "combo", "wrongkey", "notes"}) {
        QFile f(my + '/' + name + ".pem");
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(t0.addSecs(10 * i++), QFileDevice::FileModificationTime));
    }
}

void TestCertMgr::opensslFilesAreListedWithTheirKeys()
{
    fillStoreWithOpensslFiles();
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.ListStoreCertificates(); // store "MY" of the user is the default
    QCOMPARE(log.subjects(), QStringList({"CN=web, O=Acme", "CN=web", "CN=combo", "CN=wrongkey"}));
    QList<bool> keys;
    for (const CertRow &row : log.certs)
        keys << row.hasKey;
    QCOMPARE(keys, QList<bool>({false, true, true, false}));
    QCOMPARE(log.certs[1].issuer, QString("CN=web"));
    QVERIFY(log.certs[1].encoded.startsWith("-----BEGIN CERTIFICATE-----"));
    QVERIFY(QRegularExpression("^[0-9A-F]+$").match(log.certs[1].serial).hasMatch());

    mgr.setCertSubject("CN=combo");
    QVERIFY(mgr.CertPrivateKeyAvailable());
    QCOMPARE(mgr.CertPublicKeyAlgorithm(), QString("EC"));
    QCOMPARE(mgr.CertPublicKeyLength(), 256);
}

void TestCertMgr::subjectSelectsCertificate_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected"); // empty: nothing selected
    QTest::addColumn<int>("error");

    QTest::newRow("exact beats an older one that contains it") << "MY"
                                                               << "CN=web"
                                                               << "CN=web" << 0;
    QTest::newRow("contains, first in listing order") << "MY"
                                                      << "web"
                                                      << "CN=web, O=Acme" << 0;
    QTest::newRow("contains ignores case") << "MY"
                                           << "cn=COMBO"
                                           << "CN=combo" << 0;
    QTest::newRow("star takes the first with a key") << "MY"
                                                     << "*"
                                                     << "CN=web" << 0;
    QTest::newRow("store name ignores case") << "my"
                                             << "CN=wrongkey"
                                             << "CN=wrongkey" << 0;
    QTest::newRow("empty clears") << "MY"
                                  << ""
                                  << "" << 0;
    QTest::newRow("no match") << "MY"
                              << "CN=nobody"
                              << "" << int(EIPWCore::CertNotFound);
    QTest::newRow("store that does not exist") << "NOPE"
                                               << "*"
                                               << "" << int(EIPWCore::StoreNotFound);
    QTest::newRow("store name leaving the folder") << "../user"
                                                   << "*"
                                                   << "" << int(EIPWCore::InvalidName);
    QTest::newRow("key folder is no store") << "keys"
                                            << "*"
                                            << "" << int(EIPWCore::InvalidName);
}

void TestCertMgr::subjectSelectsCertificate()
{
    QFETCH(QString, store);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(int, error);
    fillStoreWithOpensslFiles();

    TipwCertMgr mgr;
    mgr.setCertSubject("CN=combo"); // a selection that the next writes must drop or replace
    mgr.setCertStore(store);
    QCOMPARE(mgr.CertSubject().isEmpty(), store != "MY");
    QCOMPARE(errorCode([&] { mgr.setCertSubject(text); }), error);
    QCOMPARE(mgr.CertSubject(), selected);
}

void TestCertMgr::dropDuplicate(const QString &name, int serial, int days, int age)
{
    const QString cert = myFolder() + '/' + name + ".pem";
    const QString key = myFolder() + '/' + name + ".key";
    QVERIFY(opensslSelfSigned("/CN=dup.example", cert, key,
                              {"-set_serial", QString::number(serial), "-days", QString::number(qMax(days, 1))}));
    if (days < 0)
        OPENSSL_OK(QStringList({"x509", "-in", cert, "-signkey", key, "-days", "-1", "-set_serial",
                                QString::number(serial), "-out", cert}));
    QFile f(cert);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime));
}

void TestCertMgr::sameSubjectTakesTheLatestValid_data()
{
    // Each certificate: serial, days of validity, file age; listed oldest file first.
    QTest::addColumn<QList<QList<int>>>("certs");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("serial");
    QTest::newRow("renewal: the new one") << QList<QList<int>>{{5, 30, 200}, {6, 365, 100}} << "CN=dup.example"
                                          << "06";
    QTest::newRow("the longer one although listed first")
        << QList<QList<int>>{{6, 365, 200}, {5, 30, 100}} << "CN=dup.example"
        << "06";
    QTest::newRow("an expired one is passed over") << QList<QList<int>>{{5, 30, 200}, {6, -1, 100}} << "CN=dup.example"
                                                   << "05";
    QTest::newRow("none valid: the first listed") << QList<QList<int>>{{5, -1, 200}, {6, -1, 100}} << "CN=dup.example"
                                                  << "05";
    QTest::newRow("part of the subject, the same rule") << QList<QList<int>>{{5, 30, 200}, {6, 365, 100}} << "dup"
                                                        << "06";
}

void TestCertMgr::sameSubjectTakesTheLatestValid()
{
    QFETCH(QList<QList<int>>, certs);
    QFETCH(QString, text);
    QFETCH(QString, serial);
    TipwCertMgr mgr;
    mgr.ListCertificateStores(); // creates MY
    for (const QList<int> &c : certs)
        dropDuplicate(QString("dup%1").arg(c[0]), c[0], c[1], c[2]);
    mgr.setCertSubject(text);
    QCOMPARE(mgr.CertSerialNumber(), serial);
}

void TestCertMgr::fingerprintSelectsEachOfOneSubject()
{
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.ListCertificateStores();
    dropDuplicate("dup5", 5, 30, 200);
    dropDuplicate("dup6", 6, 365, 100);
    mgr.ListStoreCertificates();
    QCOMPARE(log.certs.size(), 2);
    for (const CertRow &row : log.certs) {
        const QByteArray sha256 = QSslCertificate(row.encoded).digest(QCryptographicHash::Sha256);
        mgr.selectCertByFingerprint(sha256);
        QCOMPARE(mgr.CertSerialNumber(), row.serial);
        QCOMPARE(mgr.tlsIdentity().certificate.digest(QCryptographicHash::Sha256), sha256);
    }
    mgr.selectCertByFingerprint(QSslCertificate(log.certs[0].encoded).digest(QCryptographicHash::Sha256));
    mgr.DeleteCertificate();
    QCOMPARE(QDir(myFolder()).entryList(QDir::Files), QStringList({"dup6.key", "dup6.pem"}));
    QCOMPARE(errorCode([&] { mgr.selectCertByFingerprint(QByteArray(32, 'x')); }), int(EIPWCore::CertNotFound));
    QVERIFY(mgr.CertSubject().isEmpty());
}

void TestCertMgr::subjectTextForms_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("readBack"); // empty: refused as InvalidSubject

    QTest::newRow("plain") << "CN=a, OU=b, O=c, C=DE"
                           << "CN=a, OU=b, O=c, C=DE";
    QTest::newRow("semicolons and blanks") << " CN = a ;O=c"
                                           << "CN=a, O=c";
    QTest::newRow("quoted comma") << "CN=x, O=\"Acme, Inc.\""
                                  << "CN=x, O=\"Acme, Inc.\"";
    QTest::newRow("escaped comma") << "CN=x, O=Acme\\, Inc."
                                   << "CN=x, O=\"Acme, Inc.\"";
    QTest::newRow("doubled quote") << "CN=\"say \"\"hi\"\"\""
                                   << "CN=\"say \"\"hi\"\"\"";
    QTest::newRow("aliases") << "CN=x, E=a@b.de, S=Bayern"
                             << "CN=x, emailAddress=a@b.de, ST=Bayern";
    QTest::newRow("multi-valued") << "CN=x + UID=7, O=c"
                                  << "CN=x + UID=7, O=c";
    QTest::newRow("umlauts") << "CN=Jürgen Müßig, L=Köln"
                             << "CN=Jürgen Müßig, L=Köln";
    QTest::newRow("empty value") << "CN="
                                 << "";
    QTest::newRow("unknown attribute") << "XYZ=1"
                                       << "";
    QTest::newRow("no equals sign") << "server"
                                    << "";
    QTest::newRow("trailing separator") << "CN=a,"
                                        << "";
    QTest::newRow("open quote") << "CN=\"a"
                                << "";
    QTest::newRow("country of three letters") << "C=DEU"
                                              << "";
}

void TestCertMgr::subjectTextForms()
{
    QFETCH(QString, given);
    QFETCH(QString, readBack);
    TipwCertMgr mgr;
    QString message;
    const int code = errorCode([&] { mgr.CreateCertificate(given, 1); }, &message);
    if (readBack.isEmpty()) {
        QCOMPARE(code, int(EIPWCore::InvalidSubject));
        QVERIFY2(message.contains(given), qPrintable(message));
        QVERIFY(QDir(myFolder()).entryList(QDir::Files).isEmpty());
    } else {
        QVERIFY2(code == 0, qPrintable(message));
        QCOMPARE(mgr.CertSubject(), readBack);
    }
}

void TestCertMgr::issuedCertificateVerifiesAgainstIssuer()
{
    TipwCertMgr mgr;
    mgr.CreateCertificate("CN=Quorvalis Test CA", 1);
    const QString caFile = m_folders->path("ca.pem");
    mgr.setCertSubject("CN=Quorvalis Test CA");
    QVERIFY(writeAll(caFile, mgr.tlsIdentity().certificate.toPem()));

    mgr.IssueCertificate("CN=vund.example", 0x7fffffff);
    QCOMPARE(mgr.CertSubject(), QString("CN=vund.example")); // the new one is current
    QCOMPARE(mgr.CertIssuer(), QString("CN=Quorvalis Test CA"));
    QCOMPARE(mgr.CertSerialNumber(), QString("7FFFFFFF"));
    QVERIFY(mgr.CertPrivateKeyAvailable());
    const CertTlsIdentity leaf = mgr.tlsIdentity();
    QCOMPARE(leaf.chain.size(), 1);
    QCOMPARE(leaf.chain.first().toPem(), readAll(caFile));

    const QString leafFile = m_folders->path("leaf.pem");
    QVERIFY(writeAll(leafFile, leaf.certificate.toPem()));
    OPENSSL_OK(QStringList({"verify", "-CAfile", caFile, leafFile}));

    // An end-entity certificate may not issue in turn.
    QCOMPARE(errorCode([&] { mgr.IssueCertificate("CN=grandchild", 3); }), int(EIPWCore::NotCA));
}

void TestCertMgr::deleteRemovesCertificateAndKey()
{
    fillStoreWithOpensslFiles();
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.CreateCertificate("CN=doomed", 1);
    for (const char *subject : {"CN=doomed", "CN=web", "CN=combo"}) {
        mgr.setCertSubject(subject);
        mgr.DeleteCertificate();
        QVERIFY(mgr.CertSubject().isEmpty());
    }
    mgr.ListStoreCertificates();
    QCOMPARE(log.subjects(), QStringList({"CN=web, O=Acme", "CN=wrongkey"}));
    QStringList left = QDir(myFolder()).entryList(QDir::Files);
    QCOMPARE(left, QStringList({"notes.pem", "web-old.pem", "wrongkey.key", "wrongkey.pem"}));
}

void TestCertMgr::keyContainersAreCreatedAndListed()
{
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.CreateKey("LDAP Server 2024");
    const QString keys = m_folders->user + "/keys";
    QCOMPARE(fileMode(keys), 0700);
    QCOMPARE(fileMode(keys + "/LDAP Server 2024.pem"), 0600);
    OPENSSL_OK(QStringList({"pkey", "-in", keys + "/LDAP Server 2024.pem", "-noout", "-check"}));

    QVERIFY(opensslSelfSigned("/CN=x", m_folders->path("x.pem"), keys + "/ec.pem"));
    QVERIFY(writeAll(keys + "/broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    mgr.ListKeys();
    QCOMPARE(log.keys.size(), 3);
    QCOMPARE(log.keys[0].container, QString("broken"));
    QCOMPARE(log.keys[0].type, 0);
    QCOMPARE(log.keys[1].container, QString("ec"));
    QCOMPARE(log.keys[1].type, int(TipwCertMgr::keySignature));
    QCOMPARE(log.keys[1].algorithm, QString("EC"));
    QCOMPARE(log.keys[1].bits, 256);
    QCOMPARE(log.keys[2].container, QString("LDAP Server 2024"));
    QCOMPARE(log.keys[2].type, int(TipwCertMgr::keyExchange));
    QCOMPARE(log.keys[2].algorithm, QString("RSA"));
    QCOMPARE(log.keys[2].bits, 2048);

    const QByteArray before = readAll(keys + "/LDAP Server 2024.pem");
    QCOMPARE(errorCode([&] { mgr.CreateKey("LDAP Server 2024"); }), int(EIPWCore::KeyExists));
    QCOMPARE(readAll(keys + "/LDAP Server 2024.pem"), before);
    for (const char *bad : {"../evil", ".hidden", "a/b", ""})
        QCOMPARE(errorCode([&] { mgr.CreateKey(bad); }), int(EIPWCore::InvalidName));

    // The machine's key containers are its own.
    mgr.setCertStoreType(cstMachine);
    mgr.CreateKey("machine key");
    QVERIFY(QFileInfo::exists(m_folders->machine + "/keys/machine key.pem"));
    log.clear();
    mgr.ListKeys();
    QCOMPARE(log.keys.size(), 1);
    QCOMPARE(log.keys[0].container, QString("machine key"));
}

void TestCertMgr::failuresRaiseTheirCode_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("error");

    QTest::newRow("issue without a current certificate")
        << Action([](TipwCertMgr &m) { m.IssueCertificate("CN=x", 1); }) << int(EIPWCore::NoCurrentCert);
    QTest::newRow("issue with a certificate without key") << Action([](TipwCertMgr &m) {
        m.setCertSubject("CN=web, O=Acme");
        m.IssueCertificate("CN=x", 1);
    }) << int(EIPWCore::NoPrivateKey);
    QTest::newRow("sign without a current certificate")
        << Action([](TipwCertMgr &m) { m.SignCSR("x", 1); }) << int(EIPWCore::NoCurrentCert);
    QTest::newRow("delete without a current certificate")
        << Action([](TipwCertMgr &m) { m.DeleteCertificate(); }) << int(EIPWCore::NoCurrentCert);
    QTest::newRow("export without a current certificate")
        << Action([](TipwCertMgr &m) { m.ExportCertificate("/tmp/x.pfx", "pw"); }) << int(EIPWCore::NoCurrentCert);
    QTest::newRow("reset drops the selection") << Action([](TipwCertMgr &m) {
        m.setCertSubject("*");
        m.Reset();
        m.tlsIdentity();
    }) << int(EIPWCore::NoCurrentCert);
    QTest::newRow("TLS identity needs the key") << Action([](TipwCertMgr &m) {
        m.setCertSubject("CN=wrongkey");
        m.tlsIdentity();
    }) << int(EIPWCore::NoPrivateKey);
    QTest::newRow("negative serial") << Action([](TipwCertMgr &m) { m.CreateCertificate("CN=x", -1); })
                                     << int(EIPWCore::InvalidArgument);
    QTest::newRow("serial 0") << Action([](TipwCertMgr &m) { m.CreateCertificate("CN=x", 0); })
                              << int(EIPWCore::InvalidArgument);
    QTest::newRow("create in a store that does not exist") << Action([](TipwCertMgr &m) {
        m.setCertStore("Nowhere");
        m.CreateCertificate("CN=x", 1);
    }) << int(EIPWCore::StoreNotFound);
    QTest::newRow("list a store that does not exist") << Action([](TipwCertMgr &m) {
        m.setCertStore("Nowhere");
        m.ListStoreCertificates();
    }) << int(EIPWCore::StoreNotFound);
    QTest::newRow("store type the component does not serve")
        << Action([](TipwCertMgr &m) { m.setCertStoreType(3); }) << int(EIPWCore::UnsupportedStoreType);
    QTest::newRow("unknown store type") << Action([](TipwCertMgr &m) { m.setCertStoreType(-1); })
                                        << int(EIPWCore::UnsupportedStoreType);
}

void TestCertMgr::failuresRaiseTheirCode()
{
    QFETCH(Action, action);
    QFETCH(int, error);
    fillStoreWithOpensslFiles();
    TipwCertMgr mgr;
    QString message;
    QCOMPARE(errorCode([&] { action(mgr); }, &message), error);
    QVERIFY(!message.isEmpty());
}

QTEST_GUILESS_MAIN(TestCertMgr)
#include "tst_certmgr.moc"
