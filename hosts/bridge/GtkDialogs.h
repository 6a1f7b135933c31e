#pragma once
// The bridge's answers to the library's user-interface requests: GTK message and question
// dialogs, modal, on the browser's UI thread. Other dialogs are cancelled.

void InstallGtkDialogs();
