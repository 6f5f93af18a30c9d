#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TDFRLogIn;
}

// Collects a user name and password for a client/server login; checks nothing. A
// caller shows it modally and reads EdiName and EdiPasswort1 when the result is OK.
class TDFRLogIn : public QDialog
{
    Q_OBJECT
public:
    explicit TDFRLogIn(QWidget *Owner);
    ~TDFRLogIn() override;

    void BitBtnOkClick();
    void BitBtnAbbruchClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<Ui::TDFRLogIn> m_ui;
};
