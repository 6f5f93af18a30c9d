// The road an administrator takes to the service's certificate: a self-signed
// certificate made in Sigmora, exported to a PFX file, loaded and imported back, and
// that file named in the LDAP profile; VundSrv then serves TLS with it.
#include "ldapsupport.h"
#include "sigmoratest.h"
#include "tablelayouts.h"

#include "dcreatecert.h"

#include <QFile>
#include <QtTest>

using namespace sigmoratest;

namespace {
// The same CN the openssl helpers below write into their certificates, so tests that never touch
// Sigmora's dialogs can still name them by this subject.
const QString kSubject = QStringLiteral("CN=vund.example");
// Used for the PFX export, the PFX load prompts and the profile's store password; the first test
// also checks that it never appears in the service's history.
const QString kPassword = QStringLiteral("Tls-Geheimnis 1");

using Fields = QList<QPair<QString, QString>>;

// Starts VundSrv with an implicit TLS listener whose certificate the fields name;
// its own user and machine stores lie in `stores`.
bool startTls(VundSrvRunner &srv, const QString &stores, const Fields &certificate)
{
    // Any failure returns false before the service starts; callers then print errorText() together
    // with the service's standard error.
    if (!srv.isValid() || !ldaptest::fillDirectory(srv, ldaptest::people()))
        return false;
    // Certificates for the User store type go into stores/user/<store name>, as the dated and
    // renewal tests do with service/user/MY.
    srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_USER"), stores + "/user");
    srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_MACHINE"), stores + "/machine");
    // Implicit TLS comes first, then the caller's fields in their order; the first setField that
    // fails ends the start with false.
    for (const auto &[field, value] : Fields{{configdb::field::kSSLStartMode, "Implicit"}} + certificate)
        if (!srv.setField(QLatin1String(configdb::kMLinkLdap), field, value))
            return false;
    // The result of start() is the result of the whole helper.
    return srv.start();
}

// The certificate the listener serves, after openssl checked it against caPem for
// the host name; a null certificate when the check fails.
QSslCertificate servedCertificate(int port, const QString &caPem, QByteArray *out)
{
    // The shell's </dev/null gives s_client an immediate end of input, so it closes after the
    // handshake instead of waiting on stdin; -verify_return_error makes a failed check end the
    // handshake with an error.
    const int code = ldaptest::run(
        QStringLiteral("sh"),
        {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 -CAfile '%2' -verify_hostname vund.example "
                              "-verify_return_error </dev/null")
                   .arg(port)
                   .arg(caPem)},
        out);
    // Both the exit code and the verify line must agree; fromData reads the PEM block s_client
    // prints for the peer certificate, and value(0) yields a null certificate when none was
    // parsed.
    return code == 0 && out->contains("Verify return code: 0 (ok)") ? QSslCertificate::fromData(*out).value(0)
                                                                    : QSslCertificate();
}

// A self-signed certificate for vund.example made by openssl, valid for `days`.
bool opensslCertificate(const QString &cert, const QString &key, int serial, int days)
{
    // With -set_serial 9 the certificate's serial reads as "09", both in Sigmora's details and in
    // QSslCertificate::serialNumber(); the subjectAltName is what the -verify_hostname check
    // matches.
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=vund.example", "-addext",
                    "subjectAltName=DNS:vund.example", "-set_serial", QString::number(serial), "-days",
                    QString::number(days), "-keyout", key, "-out", cert})
               .exitCode
           == 0;
}

// A certificate for vund.example valid from `start` to `end` (openssl's form,
// 20300101000000Z), made with openssl ca: req -x509 cannot date a certificate.
bool datedCertificate(const QString &folder, const QString &cert, const QString &key, const QString &start,
                      const QString &end)
{
    // A minimal openssl ca setup in `folder`: an empty index, the serial file 2A, so the signed
    // certificate carries serial 2A, and copy_extensions so the request's subjectAltName reaches
    // the certificate; the policy only demands a commonName.
    if (!writeFile(folder + "/index.txt", "") || !writeFile(folder + "/serial", "2A\n")
        || !writeFile(folder + "/ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + folder.toUtf8()
                                              + "/index.txt\nnew_certs_dir = " + folder.toUtf8()
                                              + "\nserial = " + folder.toUtf8()
                                              + "/serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = "
                                                "copy\n[any]\ncommonName = supplied\n"))
        return false;
    // Two steps: a request with a new key, then ca -selfsign signs it with that same key and takes
    // its dates from start and end; && skips the signing when the request already failed.
    return openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=vund.example", "-addext",
                    "subjectAltName=DNS:vund.example", "-keyout", key, "-out", folder + "/req.csr"})
                   .exitCode
               == 0
           && openssl({"ca", "-batch", "-config", folder + "/ca.cnf", "-selfsign", "-keyfile", key, "-in",
                       folder + "/req.csr", "-out", cert, "-startdate", start, "-enddate", end, "-notext"})
                      .exitCode
                  == 0;
}
}

// Each slot runs a Sigmora instance and/or a VundSrvRunner and judges the result by the service's
// start lines in its history and by what openssl s_client or ldapsearch get from the TLS port.
class TestSigmoraTls : public QObject
{
    Q_OBJECT

private slots:
    // The whole round trip: create in Sigmora, export to PFX, delete from MY, load the PFX and
    // import it back, then name the file in the profile and check TLS with openssl and ldapsearch.
    void certificateFromSigmoraServesTls()
    {
        Sigmora s;
        QVERIFY(s.isValid());
        QVERIFY(s.start());
        // The reporter holds the queued answers for Sigmora's dialogs; each must be filled before
        // the action that opens the dialog.
        auto &r = s.reporter();

        s.trigger("CreateSignCertificate1");
        // The create dialog opens asynchronously, so the test waits until it is the active window
        // before filling it in.
        QTRY_VERIFY(DFCreateCert->isActiveWindow());
        s.control<QLineEdit>("tSubject", DFCreateCert)->setText(kSubject);
        Sigmora::click(s.control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s.takeMessages(), QStringList({"Info: Zertifikat erstellt und in den 'Store' eingefügt."}));

        // Exported with a password, then taken out of the store.
        QVERIFY(Sigmora::activate(s.main()));
        QVERIFY(s.chooseStore("tvUserStores", "MY"));
        QVERIFY(s.clickRow(s.list("lvUserCerts"), kSubject));
        const QString pfx = s.path("vund.pfx");
        // The file dialog gets the PFX path and the password prompt gets kPassword, in the order
        // the export asks for them.
        r.fileAnswers = {pfx};
        r.inputAnswers = {kPassword};
        s.trigger("ExportCertificate1");
        QCOMPARE(s.takeMessages(), QStringList({"Info: Zertifikat exportiert nach: " + pfx}));
        QVERIFY(s.clickRow(s.list("lvUserCerts"), kSubject));
        // Yes confirms the deletion; an empty list afterwards shows that the later import alone
        // puts the certificate back into MY.
        r.answers = {qv::MsgResult::Yes};
        s.trigger("DeleteCertificate1");
        QCOMPARE(s.list("lvUserCerts")->topLevelItemCount(), 0);
        // Messages of the export and deletion are taken here, so the emptiness check after the
        // import covers only the PFX page's work.
        s.takeMessages();

        // Loaded on the PFX page and imported back into MY.
        s.choosePage("tabPFXStores");
        s.control<QLineEdit>("tPFXFile")->setText(pfx);
        r.inputAnswers = {kPassword};
        // Loading asks for the password again, answered by the queued kPassword.
        Sigmora::click(s.control<QPushButton>("btnLoadPFX"));
        QCOMPARE(Sigmora::captions(s.list("lvPFXCerts")), QStringList({kSubject}));
        QVERIFY(s.clickRow(s.list("lvPFXCerts"), kSubject));
        s.trigger("ImportCertificate1");
        // The store is chosen again so the user list is refreshed and shows the imported entry.
        QVERIFY(s.chooseStore("tvUserStores", "MY"));
        QCOMPARE(Sigmora::captions(s.list("lvUserCerts")), QStringList({kSubject}));
        QVERIFY2(s.messages().isEmpty(), qPrintable(s.messages().join('\n')));

        // The profile names the file: store type PFXFile, its password and the subject.
        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY(ldaptest::fillDirectory(srv, ldaptest::people()));
        // The service's own stores get separate paths under Sigmora's folder, so they are not the
        // store Sigmora imported into.
        srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_USER"), s.path("service-user"));
        srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_MACHINE"), s.path("service-machine"));
        for (const auto &[field, value] :
             QList<QPair<QString, QString>>{{configdb::field::kSSLStartMode, "Implicit"},
                                            {configdb::field::kSSLCertStoreType, "PFXFile"},
                                            {configdb::field::kSSLCertStore, pfx},
                                            {configdb::field::kSSLCertStorePassword, kPassword},
                                            {configdb::field::kSSLCertSubject, kSubject}})
            QVERIFY(srv.setField(QLatin1String(configdb::kMLinkLdap), field, value));
        QVERIFY2(srv.start(), srv.standardError().constData());
        // The start line names the subject the profile gave.
        QVERIFY(srv.history().contains("LDAP-Server: SSLCertSubject = " + kSubject));
        // The history is joined into one text so the password is not found even when it is part of
        // a longer line.
        QVERIFY(!srv.history().join('\n').contains(kPassword));

        // openssl trusts the exported certificate for the name it was made for.
        const QString certPem = s.path("vund-cert.pem");
        // Only the certificate leaves the PFX; being self-signed, it serves as its own CA file for
        // the checks below.
        const OpensslResult extracted =
            openssl({"pkcs12", "-in", pfx, "-nokeys", "-passin", "pass:" + kPassword, "-out", certPem});
        QVERIFY2(extracted.exitCode == 0, extracted.output.constData());
        QByteArray out;
        const int code = ldaptest::run(
            QStringLiteral("sh"),
            {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 -CAfile '%2' -verify_hostname vund.example "
                                  "-verify_return_error </dev/null")
                       .arg(srv.ldapPort())
                       .arg(certPem)},
            &out);
        QVERIFY2(code == 0, out.constData());
        // openssl prints the subject with spaces around '=', unlike Sigmora's "CN=vund.example".
        QVERIFY2(out.contains("subject=CN = vund.example"), out.constData());
        QVERIFY(out.contains("Verify return code: 0 (ok)"));

        // A search over that TLS port is answered (the name check was openssl's above).
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LDAPTLS_CACERT"), certPem);
        env.insert(QStringLiteral("LDAPTLS_REQCERT"), QStringLiteral("allow"));
        const ldaptest::SearchResult result =
            ldaptest::ldapsearch(QStringLiteral("ldaps://127.0.0.1:%1").arg(srv.ldapPort()),
                                 QStringLiteral("(&(sn=Mei*)(givenName=K*))"), {"sn", "givenName"}, env);
        QVERIFY2(result.exitCode == 0, qPrintable(result.errorText));
        // Only two people match both prefixes, and names() gives them as surname then given name.
        QCOMPARE(ldaptest::names(result), (QStringList{"Meier Klaus", "Meiser Karl"}));
        // stop() returns the service's exit code; 0 means it ended without error.
        QCOMPARE(srv.stop(), 0);
    }

    // PFX files from other systems: modern ones, the RC2-40 form of older Windows
    // systems and Java key tools, and 3DES.
    void pfxFilesFromOtherSystems_data()
    {
        QTest::addColumn<QStringList>("options");
        // Each row's options are appended to openssl pkcs12 -export; the empty list keeps
        // openssl's own choice of ciphers.
        QTest::newRow("openssl defaults") << QStringList();
        QTest::newRow("legacy RC2-40") << QStringList({"-legacy"});
        QTest::newRow("3DES") << QStringList({"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"});
    }
    void pfxFilesFromOtherSystems()
    {
        QFETCH(QStringList, options);
        Sigmora s;
        QVERIFY(s.isValid());
        const QString cert = s.path("vund-cert.pem");
        const QString pfx = s.path("other.pfx");
        QVERIFY(opensslCertificate(cert, s.path("vund.key"), 9, 2));
        // The row's options come after -out, so they only add cipher choices to the same export.
        const OpensslResult made = openssl(QStringList({"pkcs12", "-export", "-in", cert, "-inkey", s.path("vund.key"),
                                                        "-passout", "pass:" + kPassword, "-out", pfx})
                                           + options);
        QVERIFY2(made.exitCode == 0, made.output.constData());

        // Loaded on Sigmora's PFX page.
        QVERIFY(s.start());
        s.choosePage("tabPFXStores");
        s.control<QLineEdit>("tPFXFile")->setText(pfx);
        s.reporter().inputAnswers = {kPassword};
        Sigmora::click(s.control<QPushButton>("btnLoadPFX"));
        QVERIFY2(s.messages().isEmpty(), qPrintable(s.messages().join('\n')));
        QCOMPARE(Sigmora::captions(s.list("lvPFXCerts")), QStringList({kSubject}));
        QVERIFY(s.clickRow(s.list("lvPFXCerts"), kSubject));
        // The serial given to openssl as 9 shows as 09 in Sigmora's details.
        QVERIFY(s.details().contains("Serial Number=09"));
        // This status line shows that the private key came out of the file along with the
        // certificate.
        QCOMPARE(s.statusText(),
                 QStringLiteral("* Sie haben einen Private-Key, der diesem Zertifikat zugeordnet ist."));

        // And named in the profile as PFXFile.
        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        QVERIFY2(startTls(srv, s.path("service"),
                          {{configdb::field::kSSLCertStoreType, "PFXFile"},
                           {configdb::field::kSSLCertStore, pfx},
                           {configdb::field::kSSLCertStorePassword, kPassword},
                           {configdb::field::kSSLCertSubject, kSubject}}),
                 qPrintable(srv.errorText() + QString::fromLocal8Bit(srv.standardError())));
        QByteArray out;
        // A failed verification yields a null certificate with an empty serial, so the comparison
        // fails and s_client's output is printed.
        QVERIFY2(servedCertificate(srv.ldapPort(), cert, &out).serialNumber() == "09", out.constData());
        QCOMPARE(srv.stop(), 0);
    }

    // The start line names the subject as Sigmora lists it, so that the text taken from
    // the history finds the certificate again as SSLCertSubject, and the serial as
    // Sigmora shows it.
    void startLineNamesTheCertificateAsSigmoraDoes()
    {
        Sigmora s;
        QVERIFY(s.isValid());
        const QString pfx = s.path("acme.pfx");
        // The subject has four parts in the order C, ST, O, CN, which Sigmora lists the other way
        // round.
        QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                         "/C=DE/ST=Bayern/O=Acme AG/CN=srv.acme.de", "-days", "30", "-keyout", s.path("acme.key"),
                         "-out", s.path("acme.pem")})
                    .exitCode
                == 0);
        QVERIFY(openssl({"pkcs12", "-export", "-in", s.path("acme.pem"), "-inkey", s.path("acme.key"), "-passout",
                         "pass:" + kPassword, "-out", pfx})
                    .exitCode
                == 0);

        // What Sigmora shows of it on its PFX page.
        QVERIFY(s.start());
        s.choosePage("tabPFXStores");
        s.control<QLineEdit>("tPFXFile")->setText(pfx);
        s.reporter().inputAnswers = {kPassword};
        Sigmora::click(s.control<QPushButton>("btnLoadPFX"));
        QVERIFY(s.clickRowAt(s.list("lvPFXCerts"), 0));
        // section('=', 1) keeps everything after the first '=', so "Subject=CN=srv.acme.de, O=Acme
        // AG, ST=Bayern, C=DE" becomes "CN=srv.acme.de, O=Acme AG, ST=Bayern, C=DE".
        const QString subject = s.details().filter(QRegularExpression("^Subject=")).value(0).section('=', 1);
        const QString serial = s.details().filter("Serial Number=").value(0).section('=', 1);
        QCOMPARE(subject, QStringLiteral("CN=srv.acme.de, O=Acme AG, ST=Bayern, C=DE"));
        // Without -set_serial openssl picks a long serial; Sigmora shows it as plain hex without
        // colons, the form the start line must use.
        QVERIFY(serial.size() >= 16 && !serial.contains(':'));

        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        // The profile names only the CN; the start line must still give the full subject in
        // Sigmora's form.
        QVERIFY2(startTls(srv, s.path("service"),
                          {{configdb::field::kSSLCertStoreType, "PFXFile"},
                           {configdb::field::kSSLCertStore, pfx},
                           {configdb::field::kSSLCertStorePassword, kPassword},
                           {configdb::field::kSSLCertSubject, "srv.acme.de"}}),
                 qPrintable(srv.errorText() + QString::fromLocal8Bit(srv.standardError())));
        const QStringList subjectLines = srv.history().filter("LDAP-Server: SSLCertSubject = ");
        QCOMPARE(subjectLines, QStringList({"LDAP-Server: SSLCertSubject = " + subject}));
        // The serial is followed by ", " in the start line, so a serial that is only the first
        // part of a longer one does not count as found.
        QVERIFY2(!srv.history().filter("LDAP-Server: SSLCert Seriennummer = " + serial + ", ").isEmpty(),
                 qPrintable(srv.history().join('\n')));
        QCOMPARE(srv.stop(), 0);

        // The history's text, pasted into the profile, serves the same certificate.
        QVERIFY(srv.setField(QLatin1String(configdb::kMLinkLdap), configdb::field::kSSLCertSubject,
                             subjectLines[0].mid(QStringLiteral("LDAP-Server: SSLCertSubject = ").size())));
        QVERIFY(srv.start());
        // The history keeps the first run's lines, so the test waits for a second "Gestartet" line
        // rather than the first.
        QVERIFY2(srv.waitForHistory("LDAP-Server: Gestartet auf Port", 2), qPrintable(srv.history().join('\n')));
        // Both runs named the same subject in the same text, one line each.
        QCOMPARE(srv.history().filter("LDAP-Server: SSLCertSubject = "), subjectLines + subjectLines);
        QByteArray out;
        // No -verify_hostname here: the check only asks that the served certificate is the acme
        // one; openssl prints its subject in the C-first order.
        const int code = ldaptest::run(
            QStringLiteral("sh"),
            {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 -CAfile '%2' -verify_return_error </dev/null")
                       .arg(srv.ldapPort())
                       .arg(s.path("acme.pem"))},
            &out);
        QVERIFY2(code == 0 && out.contains("subject=C = DE, ST = Bayern, O = Acme AG, CN = srv.acme.de"),
                 out.constData());
        QCOMPARE(srv.stop(), 0);
    }

    // A certificate that is not valid now is served all the same, as the profile names it,
    // and the start line says what is wrong with it.
    void certificateNotValidNowIsNamedSo_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("said");
        // The expected date is 2030-01-01 00:00 UTC in local time, so in UTC+1 the text reads
        // "(gültig ab 01.01.2030 01:00:00)".
        QTest::newRow("not yet valid")
            << "20300101000000Z"
            << "20550101000000Z"
            << ", noch nicht gültig (gültig ab "
                   + QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).toLocalTime().toString("dd.MM.yyyy HH:mm:ss")
                   + ")";
        // An expired certificate only gets ", abgelaufen", with no date.
        QTest::newRow("expired") << "20200101000000Z"
                                 << "20210101000000Z"
                                 << ", abgelaufen";
    }
    void certificateNotValidNowIsNamedSo()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, said);
        Sigmora s;
        QVERIFY(s.isValid());
        // startTls points the user stores at service/user, so this folder is the User store named
        // MY.
        const QString my = s.path("service/user/MY");
        QVERIFY(QDir().mkpath(my));
        QVERIFY(QDir().mkpath(s.path("ca")));
        // The dated certificate gets serial 2A from the serial file that datedCertificate writes.
        QVERIFY(datedCertificate(s.path("ca"), my + "/dated.pem", my + "/dated.key", start, end));

        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        QVERIFY2(startTls(srv, s.path("service"),
                          {{configdb::field::kSSLCertStoreType, "User"},
                           {configdb::field::kSSLCertStore, "MY"},
                           {configdb::field::kSSLCertSubject, kSubject}}),
                 qPrintable(srv.errorText() + QString::fromLocal8Bit(srv.standardError())));
        // Exactly one start line names serial 2A, and its ending shows the validity problem.
        const QStringList lines = srv.history().filter("LDAP-Server: SSLCert Seriennummer = 2A, ");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(said), qPrintable(lines[0]));
        QCOMPARE(srv.stop(), 0);
    }

    // A renewal leaves the old certificate of the subject beside the new one: the
    // service serves the new one and says so in its start lines.
    void renewedCertificateServes()
    {
        Sigmora s;
        QVERIFY(s.isValid());
        const QString my = s.path("service/user/MY");
        QVERIFY(QDir().mkpath(my));
        // Both certificates share the subject vund.example; the new one (serial 6) is valid for
        // 365 days, the old one (serial 5) for 30.
        QVERIFY(opensslCertificate(my + "/new.pem", my + "/new.key", 6, 365));
        QVERIFY(opensslCertificate(my + "/old.pem", my + "/old.key", 5, 30));
        // The old one is the older file, listed first: the first match would be it.
        QFile older(my + "/old.pem");
        // QFile::setFileTime needs an open file, so it is opened read-write first.
        QVERIFY(older.open(QIODevice::ReadWrite));
        QVERIFY(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        older.close();

        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        QVERIFY2(startTls(srv, s.path("service"),
                          {{configdb::field::kSSLCertStoreType, "User"},
                           {configdb::field::kSSLCertStore, "MY"},
                           {configdb::field::kSSLCertSubject, kSubject}}),
                 qPrintable(srv.errorText() + QString::fromLocal8Bit(srv.standardError())));
        const QSslCertificate fresh = QSslCertificate::fromPath(my + "/new.pem").value(0);
        // The expected line: serial 06, the expiry in local time and the SHA-256 digest as
        // uppercase hex pairs joined by colons.
        const QString line =
            QStringLiteral("LDAP-Server: SSLCert Seriennummer = 06, gültig bis %1, SHA-256 = %2")
                .arg(fresh.expiryDate().toLocalTime().toString("dd.MM.yyyy HH:mm:ss"),
                     QString::fromLatin1(fresh.digest(QCryptographicHash::Sha256).toHex(':')).toUpper());
        QVERIFY2(srv.history().contains(line), qPrintable(srv.history().join('\n')));
        QByteArray out;
        // new.pem is the only CA given to s_client, so if the old certificate were served the
        // verification would fail and a null certificate would not equal fresh.
        QCOMPARE(servedCertificate(srv.ldapPort(), my + "/new.pem", &out), fresh);
        QCOMPARE(srv.stop(), 0);
    }
};

// QTEST_MAIN creates a widget application, which Sigmora's windows and dialogs need.
QTEST_MAIN(TestSigmoraTls)
#include "tst_sigmoratls.moc"
