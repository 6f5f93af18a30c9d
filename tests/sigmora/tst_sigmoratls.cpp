// The road an administrator takes to the service's certificate: a self-signed
// certificate made in Sigmora, exported to a PFX file, loaded and imported back, and
// that file named in the LDAP profile; VundSrv then serves TLS with it.
#include "ldapsupport.h"
#include "sigmoratest.h"

#include "dcreatecert.h"

#include <QtTest>

using namespace sigmoratest;

namespace {
const QString kSubject = QStringLiteral("CN=vund.example");
const QString kPassword = QStringLiteral("Tls-Geheimnis 1");
}

class TestSigmoraTls : public QObject
{
    Q_OBJECT

private slots:
    void certificateFromSigmoraServesTls()
    {
        Sigmora s;
        QVERIFY(s.isValid());
        QVERIFY(s.start());
        auto &r = s.reporter();

        s.trigger("CreateSignCertificate1");
        QTRY_VERIFY(DFCreateCert->isActiveWindow());
        s.control<QLineEdit>("tSubject", DFCreateCert)->setText(kSubject);
        Sigmora::click(s.control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s.takeMessages(), QStringList({"Info: Zertifikat erstellt und in den 'Store' eingefügt."}));

        // Exported with a password, then taken out of the store.
        QVERIFY(Sigmora::activate(s.main()));
        QVERIFY(s.chooseStore("tvUserStores", "MY"));
        QVERIFY(s.clickRow(s.list("lvUserCerts"), kSubject));
        const QString pfx = s.path("vund.pfx");
        r.fileAnswers = {pfx};
        r.inputAnswers = {kPassword};
        s.trigger("ExportCertificate1");
        QCOMPARE(s.takeMessages(), QStringList({"Info: Zertifikat exportiert nach: " + pfx}));
        QVERIFY(s.clickRow(s.list("lvUserCerts"), kSubject));
        r.answers = {qv::MsgResult::Yes};
        s.trigger("DeleteCertificate1");
        QCOMPARE(s.list("lvUserCerts")->topLevelItemCount(), 0);
        s.takeMessages();

        // Loaded on the PFX page and imported back into MY.
        s.choosePage("tabPFXStores");
        s.control<QLineEdit>("tPFXFile")->setText(pfx);
        r.inputAnswers = {kPassword};
        Sigmora::click(s.control<QPushButton>("btnLoadPFX"));
        QCOMPARE(Sigmora::captions(s.list("lvPFXCerts")), QStringList({kSubject}));
        QVERIFY(s.clickRow(s.list("lvPFXCerts"), kSubject));
        s.trigger("ImportCertificate1");
        QVERIFY(s.chooseStore("tvUserStores", "MY"));
        QCOMPARE(Sigmora::captions(s.list("lvUserCerts")), QStringList({kSubject}));
        QVERIFY2(s.messages().isEmpty(), qPrintable(s.messages().join('\n')));

        // The profile names the file: store type PFXFile, its password and the subject.
        VundSrvRunner srv(qv::DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY(ldaptest::fillDirectory(srv, ldaptest::people()));
        srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_USER"), s.path("service-user"));
        srv.environment().insert(QStringLiteral("QUORVALIS_CERTS_MACHINE"), s.path("service-machine"));
        for (const auto &[field, value] : QList<QPair<QString, QString>>{{"SSLStartMode", "Implicit"},
                                                                         {"SSLCertStoreType", "PFXFile"},
                                                                         {"SSLCertStore", pfx},
                                                                         {"SSLCertStorePassword", kPassword},
                                                                         {"SSLCertSubject", kSubject}})
            QVERIFY(srv.setField(QStringLiteral("MLinkLdap"), field, value));
        QVERIFY2(srv.start(), srv.standardError().constData());
        QVERIFY(srv.history().contains("LDAP-Server: SSLCertSubject = " + kSubject));
        QVERIFY(!srv.history().join('\n').contains(kPassword));

        // openssl trusts the exported certificate for the name it was made for.
        const QString certPem = s.path("vund-cert.pem");
        const OpensslResult extracted = openssl({"pkcs12", "-in", pfx, "-nokeys", "-passin", "pass:" + kPassword,
                                                 "-out", certPem});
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
        QCOMPARE(ldaptest::names(result), (QStringList{"Meier Klaus", "Meiser Karl"}));
        QCOMPARE(srv.stop(), 0);
    }
};

QTEST_MAIN(TestSigmoraTls)
#include "tst_sigmoratls.moc"
