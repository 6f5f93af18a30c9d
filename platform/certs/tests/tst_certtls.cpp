// The listener's view: a certificate and key from a store or a file serve a
// real TLS handshake on loopback.

#include "certtestutil.h"

#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

namespace {

// Each accepted connection gets a new QSslSocket, parented to the server, that presents the stored
// identity and starts the server side of the handshake.
class TlsServer : public QTcpServer
{
public:
    explicit TlsServer(const CertTlsIdentity &identity) : m_identity(identity) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // The leaf certificate goes first in the chain, followed by the identity's chain entries.
        socket->setLocalCertificateChain(QList<QSslCertificate>{m_identity.certificate} + m_identity.chain);
        socket->setPrivateKey(m_identity.privateKey);
        socket->startServerEncryption();
    }

private:
    CertTlsIdentity m_identity;
};
} // namespace

class TestCertTls : public QObject
{
    Q_OBJECT
    std::unique_ptr<StoreFolders> m_folders;

private slots:
    // Each data row gets fresh folders, which are dropped again after the row.
    void init() { m_folders = std::make_unique<StoreFolders>(); }
    void cleanup() { m_folders.reset(); }

    void identityServesHandshake_data();
    void identityServesHandshake();
};

void TestCertTls::identityServesHandshake_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("RSA, issued in the user's store") << "store";
    QTest::newRow("EC, PEM key file") << "pem-ec";
    QTest::newRow("Ed25519, PEM key file") << "pem-ed25519";
}

void TestCertTls::identityServesHandshake()
{
    QFETCH(QString, source);
    TipwCertMgr mgr;
    QSslCertificate trusted;
    // The CA certificate is read as the trust anchor before the localhost certificate is issued.
    // The client trusts only that CA, so the handshake passes only if the served certificate
    // chains to it.
    if (source == "store") {
        mgr.CreateCertificate("CN=Loopback CA", 1);
        trusted = mgr.tlsIdentity().certificate;
        mgr.IssueCertificate("CN=localhost, O=Quorvalis", 2);
        mgr.Reset();
        mgr.setCertSubject("localhost");
    } else {
        const QString pem = m_folders->path("server.pem"), key = m_folders->path("server.key");
        const QStringList keyArgs =
            source == "pem-ec" ? QStringList({"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}) : QStringList({"ed25519"});
        OPENSSL_OK(QStringList({"req", "-x509", "-newkey"}) + keyArgs
                   + QStringList({"-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost", "-keyout", key, "-out", pem}));
        // The certificate and its key are joined into one file, certificate first, which is the
        // file given to the PEM key-file store.
        QVERIFY(writeAll(m_folders->path("both.pem"), readAll(pem) + readAll(key)));
        mgr.setCertStoreType(cstPEMKeyFile);
        mgr.setCertStore(m_folders->path("both.pem"));
        mgr.setCertSubject("*");
        // The self-signed certificate is its own trust anchor.
        trusted = QSslCertificate(readAll(pem));
    }
    const CertTlsIdentity identity = mgr.tlsIdentity();
    // Without a private key the server could not complete any handshake, so the test stops here.
    QVERIFY(!identity.privateKey.isNull());

    TlsServer server(identity);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QSslSocket client;
    QSslConfiguration config = client.sslConfiguration();
    // Only the chosen anchor is trusted, so any other chain raises sslErrors.
    config.setCaCertificates({trusted});
    client.setSslConfiguration(config);
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    QList<QSslError> errors;
    // The last reported SSL errors are kept to explain a failure.
    connect(&client, &QSslSocket::sslErrors, [&](const QList<QSslError> &e) { errors = e; });
    // Connecting by IP with the peer name localhost makes host verification check the name
    // localhost in the certificate.
    client.connectToHostEncrypted("127.0.0.1", server.serverPort(), "localhost");
    // encrypted may already have fired before wait starts, which makes wait return false, so the
    // count is checked too.
    QVERIFY2(encrypted.wait(10000) || encrypted.count() == 1,
             qPrintable(errors.isEmpty() ? client.errorString() : errors.first().errorString()));
    // The client must have received exactly the certificate from the identity.
    QCOMPARE(client.peerCertificate(), identity.certificate);
}

QTEST_GUILESS_MAIN(TestCertTls)
#include "tst_certtls.moc"
