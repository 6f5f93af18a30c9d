// Key containers, signing requests, signing and importing the signed result.

#include "certtestutil.h"

#include <QRegularExpression>

class TestCertCsr : public QObject
{
    Q_OBJECT
    std::unique_ptr<StoreFolders> m_folders;

    // A self-signed CA in the user's MY, selected in mgr; its PEM goes to ca.pem.
    QString makeCa(TipwCertMgr &mgr);

private slots:
    // Each test function starts with empty user and machine scopes in a new temporary directory.
    void init() { m_folders = std::make_unique<StoreFolders>(); }
    void cleanup() { m_folders.reset(); }

    void requestSignImportRoundTrip();
    void opensslRequestIsSigned();
    void pastedRequestWithBlanksIsSigned_data();
    void pastedRequestWithBlanksIsSigned();
    void authorityKeyIdOnlyInIssuedCertificates();
    void malformedRequestsAreRefused_data();
    void malformedRequestsAreRefused();
    void signedResultNeedsItsKeyContainer_data();
    void signedResultNeedsItsKeyContainer();
};

QString TestCertCsr::makeCa(TipwCertMgr &mgr)
{
    // Serial 1; the new self-signed certificate becomes the current one, which the tests then rely
    // on as the signer of SignCSR.
    mgr.CreateCertificate("CN=Sigmora Test CA, O=Quorvalis", 1);
    const QString ca = m_folders->path("ca.pem");
    // The CA's PEM is written for openssl verify -CAfile.
    writeAll(ca, mgr.tlsIdentity().certificate.toPem());
    return ca;
}

void TestCertCsr::requestSignImportRoundTrip()
{
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.CreateKey("vund-ldap");
    const QString csr = mgr.GenerateCSR("CN=ldap.quorvalis.test, O=Quorvalis", "vund-ldap");
    QVERIFY(csr.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
    const QString csrFile = m_folders->path("req.csr");
    QVERIFY(writeAll(csrFile, csr.toLatin1()));
    const OpensslResult verified = openssl({"req", "-verify", "-noout", "-subject", "-in", csrFile});
    QVERIFY2(verified.exitCode == 0, verified.output);
    // openssl prints the name in encoded order, so the expected text reverses the order in which
    // the subject was written.
    QVERIFY2(verified.output.contains("subject=O = Quorvalis, CN = ldap.quorvalis.test"), verified.output);
    // The request carries the container's key.
    const OpensslResult reqKey = openssl({"req", "-in", csrFile, "-noout", "-pubkey"});
    // A container named vund-ldap lives in the user scope as keys/vund-ldap.pem.
    const OpensslResult containerKey = openssl({"pkey", "-in", m_folders->user + "/keys/vund-ldap.pem", "-pubout"});
    QCOMPARE(reqKey.output, containerKey.output);
    QCOMPARE(errorCode([&] { mgr.GenerateCSR("CN=x", "missing"); }), int(EIPWCore::KeyNotFound));

    const QString caFile = makeCa(mgr);
    // Serial 42 is 0x2A, which is why openssl and CertSerialNumber both show 2A.
    const QString signedPem = mgr.SignCSR(csr.toLatin1(), 42);
    QVERIFY(signedPem.startsWith("-----BEGIN CERTIFICATE-----"));
    const QString signedFile = m_folders->path("signed.pem");
    QVERIFY(writeAll(signedFile, signedPem.toLatin1()));
    OPENSSL_OK(QStringList({"verify", "-CAfile", caFile, signedFile}));
    const OpensslResult text =
        openssl({"x509", "-in", signedFile, "-noout", "-serial", "-ext", "subjectAltName,basicConstraints"});
    QVERIFY2(text.output.contains("serial=2A"), text.output);
    // The request gave only a subject, yet its CN must appear as a DNS subject alternative name.
    QVERIFY2(text.output.contains("DNS:ldap.quorvalis.test"), text.output);
    QVERIFY2(text.output.contains("CA:FALSE"), text.output);
    QCOMPARE(mgr.CertSubject(), QString("CN=Sigmora Test CA, O=Quorvalis")); // signing keeps the issuer current

    // Reset clears the current selection, while the store folders keep the CA written by makeCa.
    mgr.Reset();
    mgr.ImportSignedCSR(signedPem.toLatin1(), "vund-ldap");
    mgr.ListStoreCertificates();
    // Only two rows are listed: the import adds the leaf beside the CA, and the second row has a
    // key because the import paired the certificate with its container.
    QCOMPARE(log.subjects(), QStringList({"CN=Sigmora Test CA, O=Quorvalis", "CN=ldap.quorvalis.test, O=Quorvalis"}));
    QCOMPARE(log.certs[1].hasKey, true);
    mgr.setCertSubject("CN=ldap.quorvalis.test, O=Quorvalis");
    QVERIFY(mgr.CertPrivateKeyAvailable());
    QCOMPARE(mgr.CertSerialNumber(), QString("2A"));
    QCOMPARE(mgr.CertIssuer(), QString("CN=Sigmora Test CA, O=Quorvalis"));
    const CertTlsIdentity identity = mgr.tlsIdentity();
    // The CA in the store is found as the leaf's one issuer.
    QCOMPARE(identity.chain.size(), 1);
    // Both sides go through QSslKey as RSA, so the comparison is of the same key and not of two
    // file layouts.
    QCOMPARE(identity.privateKey.toPem(), QSslKey(readAll(m_folders->user + "/keys/vund-ldap.pem"), QSsl::Rsa).toPem());
}

void TestCertCsr::opensslRequestIsSigned()
{
    const QString req = m_folders->path("client.csr");
    OPENSSL_OK(QStringList({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                            "/CN=Client One", "-addext", "subjectAltName=DNS:alt.example,IP:10.0.0.7", "-keyout",
                            m_folders->path("client.key"), "-out", req}));
    TipwCertMgr mgr;
    const QString caFile = makeCa(mgr);
    const QString signedFile = m_folders->path("client.pem");
    // CRLF line ends, as a memo on another system may hand them over.
    QByteArray pasted = readAll(req);
    pasted.replace("\n", "\r\n");
    // Every LF becomes CRLF, so the request arrives with Windows line ends, and serial 3 is used.
    QVERIFY(writeAll(signedFile, mgr.SignCSR(pasted, 3).toLatin1()));
    OPENSSL_OK(QStringList({"verify", "-CAfile", caFile, signedFile}));
    const OpensslResult text = openssl({"x509", "-in", signedFile, "-noout", "-subject", "-ext", "subjectAltName"});
    QVERIFY2(text.output.contains("subject=CN = Client One"), text.output);
    // Both the DNS and the IP alternative names of the request must be carried into the signed
    // certificate.
    QVERIFY2(text.output.contains("DNS:alt.example, IP Address:10.0.0.7"), text.output);

    // The same request in DER.
    const QString der = m_folders->path("client.der");
    OPENSSL_OK(QStringList({"req", "-in", req, "-outform", "DER", "-out", der}));
    // Binary DER input is accepted as well, and the result is still PEM.
    QVERIFY(mgr.SignCSR(readAll(der), 4).startsWith("-----BEGIN CERTIFICATE-----"));
}

void TestCertCsr::pastedRequestWithBlanksIsSigned_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("indent");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("blanks before BEGIN") << QByteArray("   ") << QByteArray() << QByteArray();
    QTest::newRow("an empty line first") << QByteArray("\n  \n") << QByteArray() << QByteArray();
    QTest::newRow("every line indented") << QByteArray("\t") << QByteArray("    ") << QByteArray();
    QTest::newRow("blank lines after END") << QByteArray() << QByteArray() << QByteArray("\n \n\t\n");
}

void TestCertCsr::pastedRequestWithBlanksIsSigned()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, indent);
    QFETCH(QByteArray, after);
    TipwCertMgr mgr;
    mgr.CreateKey("k");
    const QByteArray pem = mgr.GenerateCSR("CN=pasted.example", "k").toLatin1();
    makeCa(mgr);
    QByteArray pasted = before;
    // trimmed drops the final newline so split yields no empty last line; in the indented row each
    // line becomes four spaces, the PEM line and LF, after a leading tab.
    for (const QByteArray &line : pem.trimmed().split('\n'))
        pasted += indent + line + '\n';
    pasted += after;
    QString message;
    QString signedPem;
    // errorCode turns a thrown error into a failed comparison instead of an escaped exception.
    QCOMPARE(errorCode([&] { signedPem = mgr.SignCSR(pasted, 9); }, &message), 0);
    QVERIFY2(signedPem.startsWith("-----BEGIN CERTIFICATE-----"), qPrintable(message));
}

void TestCertCsr::authorityKeyIdOnlyInIssuedCertificates()
{
    TipwCertMgr mgr;
    const QString caFile = makeCa(mgr);
    const OpensslResult ca = openssl({"x509", "-in", caFile, "-noout", "-text"});
    QVERIFY2(ca.exitCode == 0, ca.output);
    // A self-signed CA carries no Authority Key Identifier, only its Subject Key Identifier.
    QVERIFY2(!ca.output.contains("Authority Key Identifier"), ca.output);
    const QRegularExpression skid("Subject Key Identifier: *\n *([0-9A-F:]+)");
    const QString caKeyId = skid.match(QString::fromLatin1(ca.output)).captured(1);
    QVERIFY2(!caKeyId.isEmpty(), ca.output);

    // Signed the two ways the program signs: a request, and a certificate issued here.
    mgr.CreateKey("k");
    const QByteArray signedRequest = mgr.SignCSR(mgr.GenerateCSR("CN=leaf.example", "k").toLatin1(), 2).toLatin1();
    // The issued certificate becomes current, so tlsIdentity now gives it rather than the CA.
    mgr.IssueCertificate("CN=issued.example", 3);
    for (const QByteArray &pem : {signedRequest, mgr.tlsIdentity().certificate.toPem()}) {
        QVERIFY(writeAll(m_folders->path("leaf.pem"), pem));
        const OpensslResult leaf = openssl({"x509", "-in", m_folders->path("leaf.pem"), "-noout", "-text"});
        // The optional keyid: prefix is accepted in case openssl prints one.
        const QRegularExpression akid("Authority Key Identifier: *\n *(?:keyid:)?([0-9A-F:]+)");
        // Both leaves must name the CA's subject key identifier as their authority key identifier.
        QCOMPARE(akid.match(QString::fromLatin1(leaf.output)).captured(1), caKeyId);
    }
}

void TestCertCsr::malformedRequestsAreRefused_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("garbage text") << 0;
    QTest::newRow("empty") << 1;
    QTest::newRow("altered subject") << 2;
    QTest::newRow("cut off") << 3;
    QTest::newRow("a certificate instead") << 4;
}

void TestCertCsr::malformedRequestsAreRefused()
{
    QFETCH(int, kind);
    TipwCertMgr mgr;
    mgr.CreateKey("k");
    const QByteArray pem = mgr.GenerateCSR("CN=honest.example", "k").toLatin1();
    makeCa(mgr);
    // For a PEM of n LF-terminated lines, split gives n+1 parts with an empty last one; mid(1,
    // n-2) keeps only the base64 body between BEGIN and END.
    QByteArray der = QByteArray::fromBase64(pem.split('\n').mid(1, pem.count('\n') - 2).join());
    QByteArray input;
    switch (kind) {
    case 0: input = "Bitte signieren"; break;
    case 1: break;
    case 2: {
        const qsizetype at = der.indexOf("honest");
        QVERIFY(at > 0);
        // Only the first byte of the first "honest" changes, from h to H, so the DER still parses
        // and only the signature check fails.
        der[at] = 'H'; // still parses, but the signature no longer holds
        input = "-----BEGIN CERTIFICATE REQUEST-----\n" + der.toBase64() + "\n-----END CERTIFICATE REQUEST-----\n";
        break;
    }
    // Half the text leaves the body cut short and the END line gone.
    case 3: input = pem.left(pem.size() / 2); break;
    // The CA's own certificate is PEM but not a request.
    case 4: input = mgr.tlsIdentity().certificate.toPem(); break;
    }
    QString message;
    QCOMPARE(errorCode([&] { mgr.SignCSR(input, 9); }, &message), int(EIPWCore::MalformedRequest));
    // Only the altered-subject row checks the message, which must name the signature.
    QVERIFY(kind != 2 || message.contains("Signatur"));
}

void TestCertCsr::signedResultNeedsItsKeyContainer_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<bool>("garbage");
    QTest::addColumn<int>("error");
    QTest::newRow("another key") << "other" << false << int(EIPWCore::KeyMismatch);
    QTest::newRow("no such key") << "missing" << false << int(EIPWCore::KeyNotFound);
    QTest::newRow("no key named") << "" << false << int(EIPWCore::KeyNotFound);
    QTest::newRow("not a certificate") << "mine" << true << int(EIPWCore::BadFormat);
}

void TestCertCsr::signedResultNeedsItsKeyContainer()
{
    QFETCH(QString, keyName);
    QFETCH(bool, garbage);
    QFETCH(int, error);
    TipwCertMgr mgr;
    EventLog log(mgr);
    mgr.CreateKey("mine");
    mgr.CreateKey("other");
    const QByteArray csr = mgr.GenerateCSR("CN=mine", "mine").toLatin1();
    makeCa(mgr);
    // The garbage row has a BEGIN line, a body that is not valid base64 DER, and no END line.
    const QByteArray signedPem =
        garbage ? QByteArray("-----BEGIN CERTIFICATE-----\nxx\n") : mgr.SignCSR(csr, 2).toLatin1();
    QCOMPARE(errorCode([&] { mgr.ImportSignedCSR(signedPem, keyName); }), error);
    mgr.ListStoreCertificates();
    // In every row a failed import writes nothing, so the store still holds only the CA.
    QCOMPARE(log.subjects(), QStringList({"CN=Sigmora Test CA, O=Quorvalis"}));
}

QTEST_GUILESS_MAIN(TestCertCsr)
#include "tst_certcsr.moc"
