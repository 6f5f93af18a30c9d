/*
 * Checks the ClientHello parser against a hello captured from Qt's own TLS client and against
 * hand-built damaged records. The captured bytes are stored once in m_hello by initTestCase, and
 * the later slots only read them. The tests check three things: the real hello parses and names
 * its suites, every cut-off prefix counts as incomplete, and complete but damaged records count as
 * not well formed.
 */
#include "tlshello_p.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace qv::net;

class TestTlsHello : public QObject
{
    Q_OBJECT
private:
    QByteArray m_hello;

private slots:
    // A real ClientHello, caught by a plain server from Qt's own TLS client.
    void initTestCase()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QSslSocket client;
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        client.connectToHostEncrypted("127.0.0.1", server.serverPort());
        QTRY_VERIFY(server.hasPendingConnections());
        QTcpSocket *peer = server.nextPendingConnection();
        // Reads until the buffer holds the whole record. While fewer than 5 bytes have arrived,
        // clientHelloRecordSize returns 5, so the loop first waits for the header and then for
        // header plus declared length.
        QTRY_VERIFY((m_hello += peer->readAll()).size() >= clientHelloRecordSize(m_hello));
    }

    void realHelloNamesSuitesAndSignatureAlgorithms()
    {
        const TlsClientHello hello = parseClientHello(m_hello);
        QVERIFY(hello.complete);
        QVERIFY(hello.wellFormed);
        QVERIFY2(hello.cipherSuites.contains("TLS_AES_128_GCM_SHA256"), qPrintable(hello.cipherSuites));
        QVERIFY2(hello.signatureAlgs.contains("0x0804"), qPrintable(hello.signatureAlgs)); // rsa_pss_rsae_sha256
    }

    void everyCutOffPrefixIsIncomplete()
    {
        // Each n is below the record size, so left(n) is always short. For example, n = 3 makes
        // the size 5 and 3 < 5. Longer prefixes fall short of the size that the header they
        // contain declares.
        for (int n = 0; n < clientHelloRecordSize(m_hello); ++n) {
            const TlsClientHello hello = parseClientHello(m_hello.left(n));
            QVERIFY(!hello.complete);
            QVERIFY(!hello.wellFormed);
        }
    }

    void damagedHellos_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("not a handshake record") << QByteArray("\x17\x03\x03\x00\x01\x01", 6) << false;
        QTest::newRow("handshake, but not a hello") << QByteArray("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9) << false;
        QTest::newRow("hello cut inside its random")
            << QByteArray("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\xaa\xbb", 13) << false;
        QByteArray lying = QByteArray("\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03", 11) + QByteArray(32, 'r')
                           + QByteArray("\x00\xff\xff", 3); // session id, then a suite list far too long
        // Pads with zero bytes to 48 + 5 bytes so that the record counts as complete. Only the
        // oversized suite length can then make the parse fail.
        lying += QByteArray(48 + 5 - lying.size(), '\0');
        QTest::newRow("suite length past the record") << lying << false;
    }
    void damagedHellos()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, wellFormed);
        const TlsClientHello hello = parseClientHello(bytes);
        // Every row is a complete record, so the rows test only wellFormed, never the completeness
        // check.
        QVERIFY(hello.complete);
        QCOMPARE(hello.wellFormed, wellFormed);
    }
};

QTEST_GUILESS_MAIN(TestTlsHello)
#include "tst_tlshello.moc"
