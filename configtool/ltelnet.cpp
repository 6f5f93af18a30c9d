#include "ltelnet.h"

QWidget *FLTelnet = nullptr;

QWidget *createTelnetWindow(QWidget *)
{
    return nullptr;
}

void closeTelnetWindow(QWidget *)
{
}
