// The TLS listener with real clients: a certificate from a user store and from a
// PKCS#12 file, client authentication, Automatic mode with plain and TLS clients on
// one port, and the starts that a wrong TLS setting ends.
#include "ldapsupport.h"
#include "tablelayouts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

namespace {
// Password for the exported PKCS#12 file; the same text is given to the service as the store
// password, and implicitWithAPkcs12File checks that the history never shows it.
const char *kPfxPassword = "pfx-geheim";
// Matches entries whose sn starts with "Mei" and whose givenName starts with "K". With the test
// directory, every successful search here expects exactly "Meier Klaus" and "Meiser Karl".
const QString kFilter = QStringLiteral("(&(sn=Mei*)(givenName=K*))");
}

// Runs the LDAP service with different TLS settings and checks it with ldapsearch, openssl
// s_client and raw sockets. Each test function starts its own service through startService, and
// cleanup stops it.
class TestLdapTls : public QObject
{
    Q_OBJECT
private:
    // Holds the CA, keys, certificates, the PFX file and the user store tree. It lives as long as
    // the test object, so the files made in initTestCase serve every test function.
    QTemporaryDir m_dir;
    // Replaced by startService in each test and reset by cleanup, so no service outlives its test
    // function.
    std::unique_ptr<VundSrvRunner> srv;

    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Passed to the service as QUORVALIS_CERTS_USER; initTestCase creates its MY and ROOT
    // subdirectories.
    QString userStores() const { return path(QStringLiteral("certstores")); }

    // Runs openssl with its output captured. On a nonzero exit it logs the arguments and output,
    // and returns false so the caller's QVERIFY fails.
    bool openssl(const QStringList &args)
    {
        QByteArray out;
        const int code = run(QStringLiteral("openssl"), args, &out);
        if (code != 0)
            qWarning("openssl %s: %s", qPrintable(args.join(' ')), out.constData());
        return code == 0;
    }

    // A key and a certificate signed by the test CA (or self-signed without one).
    bool issue(const QString &name, const QString &subject, bool signedByCa, const QString &extensions = {})
    {
        // All files derive from name; for example, "server" gives server.key, server.csr and
        // server.pem in the temporary directory.
        const QString key = path(name + ".key"), csr = path(name + ".csr"), cert = path(name + ".pem");
        // -nodes writes the key unencrypted, so the client (LDAPTLS_KEY) and the user store can
        // read it without a password.
        if (!openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject}))
            return false;
        QStringList sign{"x509", "-req", "-in", csr, "-out", cert, "-days", "30"};
        // CA signing needs ca.pem and ca.key, which initTestCase creates first. The else branch
        // self-signs with the certificate's own key, so verification against ca.pem rejects the
        // result.
        if (signedByCa)
            sign += QStringList{"-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial"};
        else
            sign += QStringList{"-signkey", key};
        // Each extension line, separated by "\n", goes into name.ext and is passed with -extfile;
        // an empty text adds no extensions.
        if (!extensions.isEmpty()) {
            QFile ext(path(name + ".ext"));
            if (!ext.open(QIODevice::WriteOnly))
                return false;
            ext.write(extensions.toUtf8());
            ext.close();
            sign += QStringList{"-extfile", ext.fileName()};
        }
        return openssl(sign);
    }

    // readyLine is the history line that start waits for. The default is the success line;
    // wrongSettingsEndTheStart passes the expected error line instead.
    bool startService(const QList<QPair<QString, QVariant>> &fields,
                      const QString &readyLine = QStringLiteral("LDAP-Server: Gestartet auf Port"))
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        if (!srv->isValid() || !fillDirectory(*srv, people()))
            return false;
        // The environment must be filled before start, because the service process only sees
        // variables set when it is launched.
        srv->environment().insert(QStringLiteral("QUORVALIS_CERTS_USER"), userStores());
        srv->environment().insert(QStringLiteral("QUORVALIS_CERTS_MACHINE"), path(QStringLiteral("machine")));
        // Fields are written in list order to the kMLinkLdap record; the first failing write ends
        // the start with false.
        for (const auto &f : fields)
            if (!srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second))
                return false;
        // On failure the service's stderr is logged, so a wrong certificate or setting shows in
        // the test output.
        if (!srv->start(readyLine)) {
            qWarning("VundSrv did not start: %s", srv->standardError().constData());
            return false;
        }
        return true;
    }

    // Settings for the OpenLDAP client tools. With REQCERT "demand", the client aborts unless the
    // server certificate verifies against ca.pem.
    QProcessEnvironment clientEnv(const QString &clientName = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LDAPTLS_CACERT"), path("ca.pem"));
        env.insert(QStringLiteral("LDAPTLS_REQCERT"), QStringLiteral("demand"));
        // With a client name such as "telefon", the client presents telefon.pem and telefon.key;
        // with none, it presents no certificate.
        if (!clientName.isEmpty()) {
            env.insert(QStringLiteral("LDAPTLS_CERT"), path(clientName + ".pem"));
            env.insert(QStringLiteral("LDAPTLS_KEY"), path(clientName + ".key"));
        }
        return env;
    }

    SearchResult tlsSearch(const QString &clientName = {})
    {
        // Uses ldaps, so TLS starts at connect time on the service's single LDAP port.
        return ldapsearch(QStringLiteral("ldaps://127.0.0.1:%1").arg(srv->ldapPort()), kFilter, {"sn", "givenName"},
                          clientEnv(clientName));
    }

    // The mode is passed as given. The tests use "implicit", "Implicit" and "Automatic", and the
    // history lines they check show the normalised name.
    static QList<QPair<QString, QVariant>> userStoreProfile(const char *mode)
    {
        // The subject "localhost" matches the CN of the server certificate placed in the store MY.
        return {{configdb::field::kSSLStartMode, mode},
                {configdb::field::kSSLCertStoreType, "User"},
                {configdb::field::kSSLCertStore, "MY"},
                {configdb::field::kSSLCertSubject, "localhost"}};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The CA must be made before any issue call with signedByCa, because those calls sign with
        // ca.key. CA:TRUE and keyCertSign let clients accept it as an issuer.
        QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                         path("ca.pem"), "-days", "30", "-subj", "/CN=Quorvalis Test CA", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"}));
        QVERIFY(issue("server", "/CN=localhost/O=Quorvalis Test", true,
                      "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"));
        // Signed by the CA with clientAuth, so clientAuthentication expects it to be accepted.
        QVERIFY(issue("telefon", "/CN=telefon1", true, "extendedKeyUsage=clientAuth\n"));
        // Self-signed, so it is outside the CA chain and clientAuthentication expects it to be
        // refused.
        QVERIFY(issue("stranger", "/CN=stranger", false));
        // Bundles the server certificate, its key and the CA under kPfxPassword for the pfxfile
        // store type.
        QVERIFY(
            openssl({"pkcs12", "-export", "-in", path("server.pem"), "-inkey", path("server.key"), "-certfile",
                     path("ca.pem"), "-out", path("server.pfx"), "-passout", QStringLiteral("pass:") + kPfxPassword}));

        // The user's store MY holds the server certificate, ROOT the CA.
        for (const char *store : {"MY", "ROOT"})
            QVERIFY(QDir().mkpath(userStores() + "/" + store));
        QVERIFY(QFile::copy(path("server.pem"), userStores() + "/MY/server.pem"));
        QVERIFY(QFile::copy(path("server.key"), userStores() + "/MY/server.key"));
        // Limits the stored key to its owner.
        QFile(userStores() + "/MY/server.key").setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(QFile::copy(path("ca.pem"), userStores() + "/ROOT/ca.pem"));
    }

    // Runs after every test function; stop is called only when a runner exists.
    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    void implicitWithAUserStoreCertificate()
    {
        QVERIFY(startService(userStoreProfile("implicit")));
        const QStringList h = srv->history();
        // The mode was given in lower case; the history must still show it as Implicit with value
        // 1.
        QVERIFY(h.contains(QStringLiteral("LDAP-Server: SSLStartMode = Implicit [1]")));
        // Made as /CN=localhost/O=Quorvalis Test: most specific part first, as Sigmora lists it.
        QVERIFY(h.contains(QStringLiteral("LDAP-Server: SSLCertSubject = O=Quorvalis Test, CN=localhost")));

        const SearchResult r = tlsSearch();
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QCOMPARE(names(r), (QStringList{"Meier Klaus", "Meiser Karl"}));

        QByteArray out;
        // Runs through sh so stdin comes from /dev/null and s_client ends after the handshake.
        // -verify_return_error turns a bad chain into a nonzero exit, and -verify_ip checks the IP
        // SAN.
        QCOMPARE(run(QStringLiteral("sh"),
                     {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 -CAfile %2 -verify_return_error "
                                           "-verify_ip 127.0.0.1 </dev/null")
                                .arg(srv->ldapPort())
                                .arg(path("ca.pem"))},
                     &out),
                 0);
        QVERIFY2(out.contains("Verify return code: 0 (ok)"), out.constData());
        QVERIFY(out.contains("CN = localhost"));

        // A plain client gets nothing out of an implicit TLS port.
        const SearchResult plain =
            ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()), kFilter, {"sn", "givenName"});
        // A plain LDAP client on the TLS-only port must fail and get no entries.
        QVERIFY(plain.exitCode != 0);
        QVERIFY(plain.entries.isEmpty());
    }

    // A plain LDAP request on the implicit TLS port ends as a failed handshake does:
    // its trace lines and the close, at once, with nothing read or answered.
    void plainRequestOnTheImplicitPortIsClosed()
    {
        QVERIFY(startService(userStoreProfile("Implicit")));
        TraceWatcher console;
        // Trace 2 is switched on before the client connects, so the connect and error lines are
        // captured.
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('2'));
        TestClient c;
        QVERIFY(c.connectTo(srv->ldapPort()));
        // The bind's bytes are not a TLS record, so the handshake fails on them.
        c.send(bindRequest(1));
        QVERIFY(c.waitForClose());
        QVERIFY(c.buffered().isEmpty());
        QVERIFY(console.waitFor(QStringLiteral("OnDisconnected() Description:")));
        const QStringList lines = console.lines();
        QVERIFY2(inOrder(lines, {"OnConnected() ConnectionID: ", "OnError() ConnectionID: ",
                                 "OnError() Description: Error during SSL handshake: no TLS handshake record",
                                 "OnError() ErrorCode: 13", "OnDisconnected() ConnectionID: "}),
                 qPrintable(lines.join('\n')));
        // No OnDataIn line means the bytes never reached LDAP decoding.
        QVERIFY(lines.filter(QStringLiteral("OnDataIn()")).isEmpty());
    }

    void implicitWithAPkcs12File()
    {
        // For pfxfile, the store field holds the file path and the password unlocks it.
        QVERIFY(startService({{configdb::field::kSSLStartMode, "Implicit"},
                              {configdb::field::kSSLCertStoreType, "pfxfile"},
                              {configdb::field::kSSLCertStore, path("server.pfx")},
                              {configdb::field::kSSLCertStorePassword, kPfxPassword},
                              {configdb::field::kSSLCertSubject, "localhost"}}));
        const SearchResult r = tlsSearch();
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QCOMPARE(names(r), (QStringList{"Meier Klaus", "Meiser Karl"}));
        QVERIFY(!srv->history().join('\n').contains(QLatin1String(kPfxPassword)));
    }

    void clientAuthentication()
    {
        auto profile = userStoreProfile("Implicit");
        // "T" switches on client certificate checking on top of the implicit user store profile.
        profile << QPair<QString, QVariant>{configdb::field::kSSLAuthenticateClients, "T"};
        QVERIFY(startService(profile));

        const SearchResult withCert = tlsSearch(QStringLiteral("telefon"));
        QVERIFY2(withCert.exitCode == 0, qPrintable(withCert.errorText));
        QCOMPARE(names(withCert), (QStringList{"Meier Klaus", "Meiser Karl"}));

        // An empty name sends no certificate, and "stranger" sends one outside the CA chain; both
        // must get a nonzero exit and no entries.
        for (const QString &client : {QString(), QStringLiteral("stranger")}) {
            const SearchResult refused = tlsSearch(client);
            QVERIFY2(refused.exitCode != 0, qPrintable(client));
            QVERIFY(refused.entries.isEmpty());
        }
    }

    void automaticServesPlainAndTlsOnOnePort()
    {
        QVERIFY(startService(userStoreProfile("Automatic")));
        QVERIFY(srv->history().contains(QStringLiteral("LDAP-Server: SSLStartMode = Automatic [0]")));
        const SearchResult tls = tlsSearch();
        QVERIFY2(tls.exitCode == 0, qPrintable(tls.errorText));
        const SearchResult plain =
            ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()), kFilter, {"sn", "givenName"});
        QVERIFY2(plain.exitCode == 0, qPrintable(plain.errorText));
        // Both transports on the same port must return the same entries.
        QCOMPARE(names(tls), names(plain));
        QCOMPARE(names(plain), (QStringList{"Meier Klaus", "Meiser Karl"}));
    }

    // A wrong TLS setting ends the start with a history line that names it; the
    // listener stays off.
    void wrongSettingsEndTheStart_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        // Each row's value is written after the profile's value for the same field, so it is the
        // one set last.
        QTest::newRow("start mode") << configdb::field::kSSLStartMode << "Sometimes"
                                    << "LDAP-Server: Unbekannter SSLStartMode 'Sometimes'";
        QTest::newRow("empty start mode") << configdb::field::kSSLStartMode << ""
                                          << "LDAP-Server: Unbekannter SSLStartMode ''";
        QTest::newRow("store type") << configdb::field::kSSLCertStoreType << "Wallet"
                                    << "LDAP-Server: Unbekannter SSLCertStoreType 'Wallet'";
        // A type the service recognises but does not serve gets its own message, distinct from an
        // unknown type.
        QTest::newRow("unserved store type") << configdb::field::kSSLCertStoreType << "JKSFile"
                                             << "LDAP-Server: SSLCertStoreType 'JKSFile' wird nicht unterstützt";
        QTest::newRow("no such subject") << configdb::field::kSSLCertSubject << "niemand"
                                         << "Im Speicher \"MY\" ist kein Zertifikat mit dem Subject \"niemand\".";
    }

    void wrongSettingsEndTheStart()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, line);
        auto profile = userStoreProfile("Implicit");
        profile << QPair<QString, QVariant>{field, value};
        // The expected error line serves as the ready line, so startService returns true exactly
        // when that error appears.
        QVERIFY(startService(profile, line));
        QVERIFY(srv->history().filter(QStringLiteral("LDAP-Server: Gestartet")).isEmpty());
        TestClient c;
        // No listener may accept connections after the failed start.
        QVERIFY(!c.connectTo(srv->ldapPort()));
    }

    // With start mode None the TLS settings are not read, wrong or not.
    void noneLeavesTheTlsSettingsUnread()
    {
        // The store type and subject are deliberately wrong, yet the start must succeed because
        // mode NONE skips them.
        QVERIFY(startService({{configdb::field::kSSLStartMode, "NONE"},
                              {configdb::field::kSSLCertStoreType, "Wallet"},
                              {configdb::field::kSSLCertSubject, "niemand"}}));
        QVERIFY(srv->history().contains(QStringLiteral("LDAP-Server: SSLStartMode = None [3]")));
        // No history line may name the subject field, showing it was never read.
        QVERIFY(srv->history().filter(QLatin1String(configdb::field::kSSLCertSubject)).isEmpty());
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestLdapTls)
#include "tst_ldaptls.moc"
