#pragma once

class QWidget;

// The telnet console window that docks into the main window's page control PCClient.
// Null while it does not exist.
extern QWidget *FLTelnet;

// Creates the telnet console window owned by `owner`; nullptr while the program has none.
QWidget *createTelnetWindow(QWidget *owner);
// Closes the telnet window for good: with its Tag set it frees itself instead of docking
// back.
void closeTelnetWindow(QWidget *telnet);
