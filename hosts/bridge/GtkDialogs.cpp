#include "GtkDialogs.h"

#include "CUtils.h"
#include "platform/UserInterface.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <thread>

namespace
{
// The browser's UI thread: the thread that installed the dialogs (the bridge's main thread).
std::thread::id g_uiThread;

UserInterface::Answer AskOnUiThread(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    const bool question = request.kind == UserInterface::Kind::YesNoBox;
    if (!question && request.kind != UserInterface::Kind::MessageBox)
        return answer;
    const GtkMessageType type = question                                           ? GTK_MESSAGE_QUESTION
                                : request.icon == UserInterface::Icon::Warning     ? GTK_MESSAGE_WARNING
                                                                                   : GTK_MESSAGE_INFO;
    const std::string text = CUtils::WstringToStringUTF8(request.text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    // A closed window is destroyed by the toolkit itself, which drops its hold on it: ours
    // keeps the dialog alive until it is destroyed below, whoever ended it.
    g_object_ref(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), CUtils::WstringToStringUTF8(request.title).c_str());
    // Enter answers as a browser's own dialogs do: OK, Yes; Escape closes (No).
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), question ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    struct Wait
    {
        GMainLoop* loop;
        int response;
    } wait{g_main_loop_new(nullptr, FALSE), GTK_RESPONSE_NONE};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* w = static_cast<Wait*>(data);
                         w->response = response;
                         g_main_loop_quit(w->loop);
                     }),
                     &wait);
    gtk_window_present(GTK_WINDOW(dialog));
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    gtk_window_destroy(GTK_WINDOW(dialog));
    g_object_unref(dialog);
    answer.accepted = wait.response == GTK_RESPONSE_YES || wait.response == GTK_RESPONSE_OK;
    return answer;
}

UserInterface::Answer Ask(const UserInterface::Request& request)
{
    if (std::this_thread::get_id() == g_uiThread)
        return AskOnUiThread(request);
    // Dialogs belong to the UI thread: asked there, waited for here.
    struct Call
    {
        UserInterface::Request request;
        std::promise<UserInterface::Answer> answer;
    };
    auto* call = new Call{request, {}};
    std::future<UserInterface::Answer> result = call->answer.get_future();
    g_main_context_invoke(nullptr, +[](gpointer data) -> gboolean {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        c->answer.set_value(AskOnUiThread(c->request));
        return G_SOURCE_REMOVE;
    }, call);
    return result.get();
}
} // namespace

void InstallGtkDialogs()
{
    g_uiThread = std::this_thread::get_id();
    UserInterface::SetAnswerer(&Ask);
}
