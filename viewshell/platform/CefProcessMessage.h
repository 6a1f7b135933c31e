#pragma once
// A message between the browser process and a page's web process: a name and a list of
// arguments. It travels as the engine's user message: the name, and as parameters the
// frame it comes from or goes to with the list ("(xssbav)": frame id, frame URL, the
// security origin of the frame's document, main frame, arguments), or the list alone ("av").

#include "platform/CefValues.h"

#include <cstdint>

// The frame of a page that sent a message or is to receive one.
struct CefFrameAddress
{
    int64_t id = 0; // 0: none named (the main frame)
    CefString url;
    // The document's security origin as the page's process read it ("null": opaque; empty:
    // unknown). Only the page's process fills it in.
    CefString origin;
    bool main = true;
};

class CefProcessMessage : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);
    // From the wire: the name and the arguments' variant (an array of values).
    static CefRefPtr<CefProcessMessage> FromVariant(const CefString& name, GVariant* arguments);

    const CefString& GetName() const { return m_name; }
    CefRefPtr<CefListValue> GetArgumentList() const { return m_arguments; }
    CefRefPtr<CefProcessMessage> Copy() const;
    // The arguments' wire form (floating).
    GVariant* ArgumentsToVariant() const;
    // The parameters with the frame (floating).
    GVariant* ToFramedVariant(const CefFrameAddress& frame) const;
    // From either form of parameters; the frame is set when they name one.
    static CefRefPtr<CefProcessMessage> FromWire(const CefString& name, GVariant* parameters, CefFrameAddress& frame);

private:
    CefString m_name;
    CefRefPtr<CefListValue> m_arguments = CefListValue::Create();
};

// The layer's own message from a page's web process: a main-frame document offered to the
// client's OnBeforeBrowse before it is requested; arguments (page id, URL, method, the
// request's Sec-Fetch-Site and Origin as the engine wrote them, whether the top document's
// own link was followed there) as "(tssssb)".
constexpr const char* CefMainFrameNavigationMessage = "viewshell-main-frame-navigation";

// The layer's own message to a page's web process: a frame's load failed and the client
// loads its own page there instead; parameters (failed URL, URL to load) as "(ss)". The
// engine names no frame of a failed load: each frame element whose address is the failed
// one loads the new URL.
constexpr const char* CefFailedFrameLoadMessage = "viewshell-failed-frame-load";

// The layer's own message from a page's web process, sent as a link to download is followed
// and before its navigation: the link's address (its first CefDownloadLinkPrefix characters)
// and the name its download attribute gives (none for a link of the main frame to the
// page's own bytes, a blob: or data: address, without one) as "(sms)". The browser process
// downloads it itself: the engine's next navigation of the frame would cancel its own.
constexpr const char* CefDownloadLinkMessage = "viewshell-download-link";
// From the page's process: a blob: link's bytes are ready, "(sms)": the link's address as
// told, and the address of the copy the page's process holds of them (none when there is
// none to be had), which stays valid whatever the page does with its own address, until the
// browser process sends CefDownloadLinkDoneMessage "(s)" with it.
constexpr const char* CefDownloadLinkReadyMessage = "viewshell-download-link-ready";
constexpr const char* CefDownloadLinkDoneMessage = "viewshell-download-link-done";
// From the page's process, before its navigation: a link to download that a document of an
// opaque origin follows, "(s)" its address as CefDownloadLinkMessage gives it. The browser
// process drops that navigation: such a document hands nothing over.
constexpr const char* CefDownloadLinkRefusedMessage = "viewshell-download-link-refused";
constexpr int CefDownloadLinkPrefix = 4096;

// The layer's own message from a page's web process: who could start a navigation of the
// page, "(ts)" (see CefPageStarters.h).
constexpr const char* CefPageStartersMessage = "viewshell-page-starters";
