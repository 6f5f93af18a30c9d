/*
 * Shared support for the dialogs: notices, detecting a real activation, refilling the lists,
 * selecting the issuer, and the per-issuer serial check. SigmoraDialog routes every event through
 * isProgramActivation and runs FormActivate under qv::guarded only on a true activation. The
 * issuer combo box stores each entry's fingerprint and subject in item roles; selectChosenIssuer
 * and chosenIssuerSubject read them back.
 */
#include "formsupport.h"

#include "certchecks.h"
#include "certmgr.h"
#include "handlerguard.h"
#include "qvexception.h"

#include <QComboBox>
#include <QLineEdit>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

namespace sigmora {

void notice(const QString &text, const QString &caption)
{
    qv::messageBox(text, caption, qv::MsgIcon::Information, qv::MsgButtons::Ok);
}

bool isProgramActivation(QWidget *window, const QEvent *event)
{
    // One static for the whole program: only a single window counts as last active. Being a
    // QPointer, it becomes null if that window is destroyed.
    static QPointer<QWidget> lastActive;
    // Hiding forgets the window, so showing it again counts as a fresh activation.
    if (event->type() == QEvent::Hide && lastActive == window)
        lastActive = nullptr;
    // Returning from a message box sends WindowActivate while `lastActive` is still this window,
    // so the result is false.
    if (event->type() != QEvent::WindowActivate || lastActive == window)
        return false;
    lastActive = window;
    return true;
}

void relistChoices(QComboBox *choices, const std::function<void()> &list, bool selectFirst)
{
    choices->clear();
    list();
    // Sets -1 when not selecting or when the list came back empty.
    choices->setCurrentIndex(selectFirst && choices->count() > 0 ? 0 : -1);
}

namespace {

// addItem stores its user data under Qt::UserRole, so the fingerprint ends up in this role.
constexpr int kFingerprintRole = Qt::UserRole;
constexpr int kSubjectRole = Qt::UserRole + 1;
} // namespace

void relistIssuers(QComboBox *issuers, TipwCertMgr *lister, QList<IssuerCandidate> &listed, bool selectFirst)
{
    relistChoices(
        issuers,
        [&] {
            // Cleared before the listing because the window's handler only appends to `listed`.
            listed.clear();
            lister->setCertStore(QStringLiteral("MY"));
            lister->ListStoreCertificates();
            for (const IssuerChoice &choice : issuerChoices(listed)) {
                issuers->addItem(choice.text, choice.fingerprint);
                // count() - 1 is the item just added.
                issuers->setItemData(issuers->count() - 1, choice.subject, kSubjectRole);
            }
        },
        selectFirst);
}

void selectChosenIssuer(QComboBox *issuers, TipwCertMgr *mgr)
{
    mgr->setCertStore(QStringLiteral("MY"));
    if (issuers->currentIndex() < 0)
        mgr->Reset();
    else
        mgr->selectCertByFingerprint(issuers->currentData(kFingerprintRole).toByteArray());
}

QString chosenIssuerSubject(const QComboBox *issuers)
{
    return issuers->currentIndex() < 0 ? QString() : issuers->currentData(kSubjectRole).toString();
}

bool serialIsFree(QLineEdit *field, const QString &issuer)
{
    const qint32 serial = serialForCertificate(field->text());
    const std::optional<qint32> free = freeSerialFrom(serial, serialsIssuedBy(issuer));
    // An equal result means the serial itself was not in use.
    if (free == serial)
        return true;
    if (!free)
        throw qv::Exception(
            QStringLiteral("Für den Aussteller '%1' ist ab %2 keine Seriennummer mehr frei.").arg(issuer).arg(serial));
    // The example serial 5 with 5 and 6 already given puts 7 in the field and returns false.
    field->setText(QString::number(*free));
    notice(QStringLiteral("Die Seriennummer %1 ist beim Aussteller '%2' schon vergeben; vorgeschlagen wird die "
                          "nächste freie: %3.")
               .arg(serial)
               .arg(issuer)
               .arg(*free),
           QStringLiteral("Hinweis"));
    return false;
}

void useCourierNew(QPlainTextEdit *memo)
{
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    memo->setFont(font);
}

SigmoraDialog::SigmoraDialog(QWidget *parent) : QDialog(parent) {}

bool SigmoraDialog::event(QEvent *event)
{
    // FormActivate runs under qv::guarded, and the event still goes on to QDialog either way.
    if (isProgramActivation(this, event))
        qv::guarded([this] { FormActivate(); });
    return QDialog::event(event);
}
} // namespace sigmora
