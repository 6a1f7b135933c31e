#pragma once
// The bridge's answers to the library's user-interface requests: GTK message and question
// dialogs, the folder and save dialogs (the file chooser) and the list choice (a certificate
// to sign with), modal, on the browser's UI thread.

#include <string>
#include <sys/types.h>

void InstallGtkDialogs();
// The same requests answered by the host process that listens on the dialog socket (the
// stand-in host asks them on its console, as its own): the browser's UI thread runs on while
// the host's user answers.
void InstallHostDialogs(const std::string& socketName, pid_t host);
