// The address test on the "Server" page and the traffic page "Log".
#include "VundKfg.h"
#include "ui_VundKfg.h"

void TMainForm::ButIpToVerifyClick(QObject *)
{
}

bool TMainForm::VerifyIp(const QString &, const QString &)
{
    return false;
}

QString TMainForm::NumberToTranslate(const QString &, bool)
{
    return QString();
}

void TMainForm::ActDBCBLogUpdate(QObject *)
{
}

void TMainForm::ActDBCBLogExecute(QObject *)
{
}

void TMainForm::trafficPageChanged()
{
}
