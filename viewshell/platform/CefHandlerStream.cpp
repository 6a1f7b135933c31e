/*
 * Adapts a CefResourceHandler to a GInputStream subclass. ReadAsync parks a task and its buffer in
 * the stream's state, and TryRead asks the handler for bytes; Complete then empties the slot and
 * returns the task. When the handler has nothing yet, the task stays parked until ReadCallback or
 * OnCancelled posts another step to TID_UI. ReadNow asks the handler once and never parks. The
 * read paths and closing share the ended and failure fields: once ended is set, new reads no
 * longer reach the handler and closing does not cancel it.
 */
#include "platform/CefHandlerStream.h"

#include "platform/CefEngineInternal.h"
#include "platform/CefTask.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace
{
struct HandlerStreamState
{
    CefRefPtr<CefResourceHandler> handler;
    // The read waiting for the handler's bytes, with the engine's buffer.
    GTask* pending = nullptr;
    void* buffer = nullptr;
    int size = 0;
    // Zero means that nothing is connected to the pending task's cancellable.
    gulong cancelHandler = 0;
    bool ended = false;
    int failure = 0;
};
} // namespace

struct KorvexHandlerStream
{
    // Must stay the first field: GObject treats a pointer to the instance as a pointer to its
    // parent, and StateOf casts back the same way.
    GInputStream parent;
    HandlerStreamState* state;
};

struct KorvexHandlerStreamClass
{
    GInputStreamClass parent;
};

// The macro declares the init and class_init functions and the parent_class pointer used below, so
// those names must match its second argument.
G_DEFINE_TYPE(KorvexHandlerStream, korvex_handler_stream, G_TYPE_INPUT_STREAM)

namespace
{
HandlerStreamState& StateOf(GObject* stream)
{
    return *reinterpret_cast<KorvexHandlerStream*>(stream)->state;
}

// A reference to the stream that a task or callback may hold on any thread.
using StreamRef = std::shared_ptr<GObject>;

StreamRef Hold(GObject* stream)
{
    return StreamRef(G_OBJECT(g_object_ref(stream)), &g_object_unref);
}

GError* NetError(int code)
{
    const std::string text = "net error " + std::to_string(code);
    return g_error_new_literal(CefEngineDetail::CefNetErrorQuark(), code, text.c_str());
}

// Ends the waiting read with a byte count, or with the error (taken).
void Complete(GObject* stream, gssize bytes, GError* error)
{
    HandlerStreamState& state = StateOf(stream);
    GTask* task = state.pending;
    if (task == nullptr)
    {
        // A late end, for example a Cancel after the read was already answered, has no task to
        // take the error, so it is freed here.
        if (error != nullptr)
            g_error_free(error);
        return;
    }
    // The slot is emptied before the task returns, so a read started from the task's callback
    // finds it free.
    state.pending = nullptr;
    state.buffer = nullptr;
    if (state.cancelHandler != 0)
    {
        // The cancellable is borrowed from the task, so this must come before the task's reference
        // is dropped.
        g_cancellable_disconnect(g_task_get_cancellable(task), state.cancelHandler);
        state.cancelHandler = 0;
    }
    if (error != nullptr)
        g_task_return_error(task, error);
    else
        g_task_return_int(task, bytes);
    g_object_unref(task);
}

void TryRead(GObject* stream);

// The handler's callback of one read: more bytes (or the end) are there, or the handler
// gave up.
class ReadCallback : public CefCallback
{
public:
    explicit ReadCallback(GObject* stream) : m_stream(Hold(stream)) {}
    void Continue() override
    {
        StreamRef stream = m_stream;
        // Posting keeps a handler that calls Continue from inside ReadResponse from re-entering
        // TryRead. The task holds its own reference, so it may outlive this callback.
        CefPostTask(TID_UI, CefCreateClosureTask([stream] { TryRead(stream.get()); }));
    }
    void Cancel() override
    {
        StreamRef stream = m_stream;
        CefPostTask(TID_UI, CefCreateClosureTask([stream] {
            HandlerStreamState& state = StateOf(stream.get());
            state.ended = true;
            // Kept in the state as well, so that later reads fail too instead of seeing a normal
            // end.
            state.failure = ERR_ABORTED;
            Complete(stream.get(), -1, NetError(ERR_ABORTED));
        }));
    }

private:
    StreamRef m_stream;
};

void TryRead(GObject* stream)
{
    HandlerStreamState& state = StateOf(stream);
    // A posted call may arrive after its read has ended; it then does nothing.
    if (state.pending == nullptr)
        return;
    if (g_cancellable_is_cancelled(g_task_get_cancellable(state.pending)))
    {
        // The engine stopped reading: the handler stops too.
        if (!state.ended)
            state.handler->Cancel();
        state.ended = true;
        Complete(stream, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The read was cancelled"));
        return;
    }
    int read = 0;
    const bool more = state.handler->ReadResponse(state.buffer, state.size, read, new ReadCallback(stream));
    // Zero bytes would mean the end of the stream to GIO, so an empty answer with more to come
    // must leave the task parked.
    if (more && read <= 0)
        return; // the handler continues the read
    // The last bytes may come together with the end: false with 500 bytes returns 500 now, and the
    // next read returns 0 without asking the handler.
    if (!more)
        state.ended = true;
    Complete(stream, std::max(read, 0), nullptr);
}

void OnCancelled(GCancellable*, gpointer stream)
{
    // Runs where the cancellation happened; the read ends on TID_UI.
    StreamRef held = Hold(G_OBJECT(stream));
    // Only posts, because Complete calls g_cancellable_disconnect, which waits for running
    // handlers and would deadlock if called from within one.
    CefPostTask(TID_UI, CefCreateClosureTask([held] { TryRead(held.get()); }));
}

void ReadAsync(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer data)
{
    GObject* object = G_OBJECT(stream);
    HandlerStreamState& state = StateOf(object);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    // Tested before ended, since a handler's cancel sets both and the read would otherwise report
    // a normal end.
    if (state.failure != 0)
    {
        g_task_return_error(task, NetError(state.failure));
        g_object_unref(task);
        return;
    }
    if (state.ended || count == 0)
    {
        g_task_return_int(task, 0);
        g_object_unref(task);
        return;
    }
    // One slot is enough: GIO refuses a second operation on a stream while one is outstanding.
    state.pending = task;
    state.buffer = buffer;
    // ReadResponse takes an int, so a count of 3221225472 is asked for as 2147483647; a read may
    // return fewer bytes than requested.
    state.size = static_cast<int>(std::min<gsize>(count, INT_MAX));
    // If the cancellable is already cancelled, this runs OnCancelled at once and returns 0. The
    // TryRead below then ends the read, and the posted one finds nothing pending.
    if (cancellable != nullptr)
        state.cancelHandler = g_cancellable_connect(cancellable, G_CALLBACK(&OnCancelled), g_object_ref(stream),
                                                    &g_object_unref);
    TryRead(object);
}

gssize ReadFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_int(G_TASK(result), error);
}

// A blocking read cannot wait for the handler: it serves what is there.
gssize ReadNow(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error)
{
    HandlerStreamState& state = StateOf(G_OBJECT(stream));
    if (state.failure != 0)
    {
        g_propagate_error(error, NetError(state.failure));
        return -1;
    }
    if (state.ended || count == 0)
        return 0;
    int read = 0;
    class Ignored : public CefCallback
    {
    public:
        void Continue() override {}
        void Cancel() override {}
    };
    const bool more =
        state.handler->ReadResponse(buffer, static_cast<int>(std::min<gsize>(count, INT_MAX)), read, new Ignored());
    // The state is left as it was, so the caller may try again; Ignored drops the handler's
    // Continue, and nothing wakes the caller.
    if (more && read <= 0)
    {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "The body's next bytes are not there yet");
        return -1;
    }
    if (!more)
        state.ended = true;
    return std::max(read, 0);
}

gboolean CloseNow(GInputStream* stream, GCancellable*, GError**)
{
    HandlerStreamState& state = StateOf(G_OBJECT(stream));
    // A body read to its end, or a handler already cancelled, gets no further Cancel.
    if (!state.ended)
        state.handler->Cancel();
    state.ended = true;
    return TRUE;
}

// Closing needs no thread of its own.
void CloseAsync(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
{
    GTask* task = g_task_new(stream, cancellable, callback, data);
    // CloseNow always succeeds, so no error is collected and the task returns TRUE.
    CloseNow(stream, cancellable, nullptr);
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
}

gboolean CloseFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}
} // namespace

static void korvex_handler_stream_init(KorvexHandlerStream* stream)
{
    stream->state = new HandlerStreamState();
}

static void korvex_handler_stream_finalize(GObject* object)
{
    // GInputStream's dispose closes a stream still open, which runs CloseNow on this state, so it
    // can be freed only here in finalize.
    delete reinterpret_cast<KorvexHandlerStream*>(object)->state;
    G_OBJECT_CLASS(korvex_handler_stream_parent_class)->finalize(object);
}

static void korvex_handler_stream_class_init(KorvexHandlerStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = &korvex_handler_stream_finalize;
    GInputStreamClass* streams = G_INPUT_STREAM_CLASS(klass);
    streams->read_fn = &ReadNow;
    streams->read_async = &ReadAsync;
    streams->read_finish = &ReadFinish;
    streams->close_fn = &CloseNow;
    streams->close_async = &CloseAsync;
    streams->close_finish = &CloseFinish;
}

GInputStream* CefEngineDetail::NewHandlerStream(CefRefPtr<CefResourceHandler> handler)
{
    auto* stream = static_cast<KorvexHandlerStream*>(g_object_new(korvex_handler_stream_get_type(), nullptr));
    // The init function takes no arguments, so the handler is null until this line; the stream
    // must not be read or closed before it.
    stream->state->handler = handler;
    return G_INPUT_STREAM(stream);
}
