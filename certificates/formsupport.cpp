#include "formsupport.h"

#include <QComboBox>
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
    static QPointer<QWidget> lastActive;
    if (event->type() == QEvent::Hide && lastActive == window)
        lastActive = nullptr;
    if (event->type() != QEvent::WindowActivate || lastActive == window)
        return false;
    lastActive = window;
    return true;
}

void relistChoices(QComboBox *choices, const std::function<void()> &list, bool selectFirst)
{
    choices->clear();
    list();
    choices->setCurrentIndex(selectFirst && choices->count() > 0 ? 0 : -1);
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
    if (isProgramActivation(this, event))
        runHandler([this] { FormActivate(); });
    return QDialog::event(event);
}

} // namespace sigmora
