#pragma once
// The bridge's answers to the library's user-interface requests: GTK message and question
// dialogs, the folder and save dialogs (the file chooser) and the list choice (a certificate
// to sign with), modal, on the browser's UI thread.

void InstallGtkDialogs();
