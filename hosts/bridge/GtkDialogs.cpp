#include "GtkDialogs.h"

#include "CUtils.h"
#include "DialogRelay.h"
#include "platform/UserInterface.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// The browser's UI thread: the thread that installed the dialogs (the bridge's main thread).
std::thread::id g_uiThread;

// The dialogs running now (on the UI thread), which the browser's end closes.
std::vector<GtkWidget*> g_running;

// A list column is as wide as its longest text, up to this many characters.
constexpr int MaxColumnChars = 40;

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Runs a dialog modally, hands its response to read while the dialog still stands, then
// destroys it. The dialog is held by a reference of ours for the whole run: one destroyed
// meanwhile (the browser closing every window it has) ends the wait as a cancel, and is
// read or destroyed no more.
void RunModal(GtkWidget* dialog, const std::function<void(int response)>& read)
{
    struct Wait
    {
        GMainLoop* loop;
        int response;
        bool destroyed;
    } wait{g_main_loop_new(nullptr, FALSE), GTK_RESPONSE_NONE, false};
    g_object_ref_sink(dialog);
    const gulong responded =
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                             auto* w = static_cast<Wait*>(data);
                             w->response = response;
                             g_main_loop_quit(w->loop);
                         }),
                         &wait);
    const gulong destroyed = g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                  auto* w = static_cast<Wait*>(data);
                                                  w->destroyed = true;
                                                  g_main_loop_quit(w->loop);
                                              }),
                                              &wait);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    g_running.push_back(dialog);
    g_main_loop_run(wait.loop);
    g_running.erase(std::remove(g_running.begin(), g_running.end(), dialog), g_running.end());
    g_main_loop_unref(wait.loop);
    g_signal_handler_disconnect(dialog, responded);
    g_signal_handler_disconnect(dialog, destroyed);
    if (!wait.destroyed)
    {
        read(wait.response);
        gtk_window_destroy(GTK_WINDOW(dialog));
    }
    g_object_unref(dialog);
}

UserInterface::Answer AskBox(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    const bool question = request.kind == UserInterface::Kind::YesNoBox;
    const GtkMessageType type = question                                       ? GTK_MESSAGE_QUESTION
                                : request.icon == UserInterface::Icon::Warning ? GTK_MESSAGE_WARNING
                                                                               : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                               Utf8(request.text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Utf8(request.title).c_str());
    // Enter answers as a browser's own dialogs do: OK, Yes; Escape closes (No).
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), question ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    RunModal(dialog, [&answer](int response) {
        answer.accepted = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    });
    return answer;
}

// The folder dialog and the save dialog: the system's file chooser. Enter takes what is
// chosen (in the folder dialog, the folder shown when none is selected); Escape cancels.
UserInterface::Answer AskFile(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    const bool save = request.kind == UserInterface::Kind::SaveFileDialog;
    const std::string title = !request.title.empty() ? Utf8(request.title)
                              : save                 ? std::string("Save")
                              : !request.text.empty() ? Utf8(request.text)
                                                      : std::string("Select a folder");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (save)
    {
        // The proposed name, without any folder it came with.
        gtk_file_chooser_set_current_name(chooser, Utf8(CUtils::GetFileNameFromPath(request.text)).c_str());
        for (const UserInterface::FileType& type : request.fileTypes)
        {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, Utf8(type.name).c_str());
            // "*.*" is every file, with an extension or without.
            gtk_file_filter_add_pattern(filter, type.pattern == L"*.*" ? "*" : Utf8(type.pattern).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
            g_object_unref(filter);
        }
    }
    if (!request.initialFolder.empty())
    {
        GFile* folder = g_file_new_for_path(Utf8(request.initialFolder).c_str());
        gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
        g_object_unref(folder);
    }
    RunModal(dialog, [&answer, chooser](int response) {
        if (response != GTK_RESPONSE_ACCEPT)
            return;
        GFile* file = gtk_file_chooser_get_file(chooser);
        // Nothing selected in the folder dialog: the folder it shows.
        if (file == nullptr)
            file = gtk_file_chooser_get_current_folder(chooser);
        if (file == nullptr)
            return;
        char* path = g_file_get_path(file);
        if (path != nullptr && *path != '\0')
        {
            answer.accepted = true;
            answer.path = CUtils::StringUTF8ToWstring(path);
        }
        g_free(path);
        g_object_unref(file);
    });
    return answer;
}

GtkWidget* ListLine(const std::vector<std::wstring>& cells, const std::vector<int>& widths, bool header)
{
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    for (size_t column = 0; column < widths.size(); ++column)
    {
        const std::string text = column < cells.size() ? Utf8(cells[column]) : std::string();
        GtkWidget* label = gtk_label_new(nullptr);
        if (header)
        {
            char* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
            gtk_label_set_markup(GTK_LABEL(label), markup);
            g_free(markup);
        }
        else
            gtk_label_set_text(GTK_LABEL(label), text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_label_set_width_chars(GTK_LABEL(label), widths[column]);
        gtk_label_set_max_width_chars(GTK_LABEL(label), widths[column]);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(line), label);
    }
    return line;
}

// The list choice: the rows under their column headers, none selected; OK answers the
// selected row (or none), a double click or Enter on a row answers that row, Cancel and
// Escape cancel.
UserInterface::Answer AskChoice(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    std::vector<int> widths(request.columns.size(), 1);
    for (const std::vector<std::wstring>& row : request.rows)
        if (row.size() > widths.size())
            widths.resize(row.size(), 1);
    const auto fit = [&widths](const std::vector<std::wstring>& cells) {
        for (size_t column = 0; column < cells.size(); ++column)
            widths[column] = std::min(MaxColumnChars, std::max(widths[column], static_cast<int>(cells[column].size())));
    };
    fit(request.columns);
    for (const std::vector<std::wstring>& row : request.rows)
        fit(row);

    GtkWidget* dialog = gtk_dialog_new_with_buttons(Utf8(request.title).c_str(), nullptr, GTK_DIALOG_MODAL, "_OK",
                                                    GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(content), 8);
    for (auto margin : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                        gtk_widget_set_margin_bottom})
        margin(content, 10);
    GtkWidget* prompt = gtk_label_new(Utf8(request.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(prompt), 0.0f);
    gtk_box_append(GTK_BOX(content), prompt);
    gtk_box_append(GTK_BOX(content), ListLine(request.columns, widths, true));
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_SINGLE);
    // A click selects; a double click (or Enter) takes the row.
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list), FALSE);
    for (const std::vector<std::wstring>& row : request.rows)
        gtk_list_box_append(GTK_LIST_BOX(list), ListLine(row, widths, false));
    gtk_list_box_unselect_all(GTK_LIST_BOX(list));
    g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox* box, GtkListBoxRow* row, gpointer data) {
                         gtk_list_box_select_row(box, row);
                         gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_OK);
                     }),
                     dialog);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 200);
    gtk_widget_set_vexpand(scrolled, TRUE);
    gtk_box_append(GTK_BOX(content), scrolled);
    RunModal(dialog, [&answer, list](int response) {
        if (response != GTK_RESPONSE_OK)
            return;
        answer.accepted = true;
        GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
        answer.row = selected != nullptr ? gtk_list_box_row_get_index(selected) : -1;
    });
    return answer;
}

UserInterface::Answer AskOnUiThread(const UserInterface::Request& request)
{
    switch (request.kind)
    {
    case UserInterface::Kind::MessageBox:
    case UserInterface::Kind::YesNoBox:
        return AskBox(request);
    case UserInterface::Kind::SaveFileDialog:
    case UserInterface::Kind::DirectoryPicker:
        return AskFile(request);
    case UserInterface::Kind::ListChoice:
        return AskChoice(request);
    }
    return UserInterface::Answer{};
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
    // The browser's windows are gone: a dialog still open is closed, which cancels it.
    UserInterface::SetAnswerCanceller([] {
        g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
            const std::vector<GtkWidget*> open = g_running;
            for (GtkWidget* dialog : open)
                gtk_window_destroy(GTK_WINDOW(dialog));
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
}

void InstallHostDialogs(const std::string& socketName, pid_t host)
{
    g_uiThread = std::this_thread::get_id();
    UserInterface::SetAnswerCanceller(&DialogRelay::EndAsking);
    UserInterface::SetAnswerer([socketName, host](const UserInterface::Request& request) {
        if (std::this_thread::get_id() != g_uiThread)
            return DialogRelay::Ask(socketName, host, request);
        // On the UI thread the wait is a nested loop, as a modal dialog's: the browser keeps
        // drawing and closing while the host's user answers.
        std::atomic<bool> done{false};
        UserInterface::Answer answer;
        std::thread asking([&] {
            answer = DialogRelay::Ask(socketName, host, request);
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        asking.join();
        return answer;
    });
}
