#pragma once

// What Sigmora's five windows share: the notices, when a window counts as activated,
// the serial check and the base of the dialogs. Their handlers run through
// qv::connectGuarded or qv::guarded (handlerguard.h).

#include "certchecks.h"
#include "reporting.h"

#include <QDialog>
#include <QString>

#include <functional>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class TipwCertMgr;

namespace sigmora {

// A message box with the information icon and an OK button.
void notice(const QString &text, const QString &caption);

// True when `event` makes `window` the program's active window, coming from another of
// the program's windows, for the first time or after it was hidden. Coming back from a
// message box, a prompt, a file dialog or another program is no activation: the window
// never stopped being the one the user works in. Each window passes every event here.
bool isProgramActivation(QWidget *window, const QEvent *event);

// Empties a choice list, lets `list` fill it and selects the first item, or none.
void relistChoices(QComboBox *choices, const std::function<void()> &list, bool selectFirst);
// relistChoices for the issuers: `lister` lists the user's store "MY", the window's
// certificate list handler collects what it lists into `listed`, and the list shows
// the entries of issuerChoices, each with its certificate's fingerprint.
void relistIssuers(QComboBox *issuers, TipwCertMgr *lister, QList<IssuerCandidate> &listed, bool selectFirst);
// Makes the chosen entry's own certificate the current one of `mgr` in the user's "MY";
// with none chosen, no certificate is current.
void selectChosenIssuer(QComboBox *issuers, TipwCertMgr *mgr);
// The subject of the chosen entry; empty when none is chosen.
QString chosenIssuerSubject(const QComboBox *issuers);

// Serials are unique per issuer (NSS clients refuse a second certificate with the same
// issuer and serial). True when the serial in `field` is free for `issuer`; otherwise
// the field gets the next free one, a notice says so, and the caller stops so that the
// user sees the new number before anything is made with it.
bool serialIsFree(QLineEdit *field, const QString &issuer);

// The request and certificate memos show their text in a fixed-pitch font.
void useCourierNew(QPlainTextEdit *memo);

// The base of Sigmora's modeless dialogs: they live from the program's start to its end,
// hidden when closed, and rebuild their lists in FormActivate each time they become
// the program's active window.
class SigmoraDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SigmoraDialog(QWidget *parent);

protected:
    virtual void FormActivate() = 0;
    bool event(QEvent *event) override;
};
} // namespace sigmora
