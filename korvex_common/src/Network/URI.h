#pragma once
// An address of the HTTP layer: protocol, server, port, path, query parameters and
// fragment, kept percent-decoded as wide text and written back as UTF-8, escaped where a
// character would otherwise read back differently. User information before the server
// ("user@host") is read past and not kept. An IPv6 address is kept without its brackets;
// brackets around anything else stay in the server. The path and query as the text wrote
// them are kept too: a request asks for those until a caller changes the path or the
// parameters.

#include "KXExport.h"
#include <map>
#include <string>

class MultipartBody;

class KX_EXPORT URI
{
public:
    using ParameterMap = std::map<std::wstring, std::wstring>;

    URI() = default;
    URI(const std::string& text);
    URI(const std::wstring& text);
    URI(const char* text);

    const std::wstring& GetProtocol() const { return m_protocol; }
    const std::wstring& GetServer() const { return m_server; }
    int GetPort() const { return m_port; }
    const std::wstring& GetLocalPart() const { return m_localPart; }
    const std::wstring& GetFragment() const { return m_fragment; }
    // False when the path, a query parameter or the fragment did not decode to text as it
    // was written: an escape or a byte that is no UTF-8 (the part then reads empty), or a
    // NUL (which would end the text wherever it is handed on).
    bool IsDecodedExactly() const { return m_exact; }

    const ParameterMap& GetParameters() const { return m_parameters; }
    void GetParameters(MultipartBody& body) const;
    bool GetParameter(const std::wstring& name, std::wstring& value) const;
    bool GetParameter(const std::wstring& name, int& value) const;
    bool GetParameter(const std::wstring& name, long long& value) const;
    bool GetParameter(const std::wstring& name, double& value) const;
    // A switch of the query: absentValue when the parameter is absent, else whether its
    // decimal value is not 0 (a value that does not parse, such as "true", counts as 0).
    bool GetFlagParameter(const std::wstring& name, bool absentValue) const;
    void SetParameter(const std::wstring& name, const std::wstring& value);
    void SetParameters(const ParameterMap& parameters, bool replaceAll);

    void SetHostPort(int port) { m_port = port; }
    void SetLocalPart(const std::wstring& localPart);

    bool HostEquals(const URI& other) const;
    // True when a server is named (kept under this name for the callers that test it).
    bool IsRelative() const { return !m_server.empty(); }
    // Whether the server part names a host a connection can be made to: a name or an IP
    // address; not nothing, and not brackets that hold no IPv6 address ("[127.0.0.1]", "[]"),
    // which the server keeps as written.
    bool NamesHost() const { return !m_server.empty() && m_server[0] != L'['; }

    std::string ToString() const;
    std::string SerializeServerPart() const;
    // Path, query and fragment.
    std::string SerializeAddressPart() const;
    // Path and query: what a request line carries (the fragment stays with the client). The
    // path and the query as the text wrote them, unless changed since (percent-encoded only
    // where a request target cannot carry a character as it stands: blanks, controls, bytes
    // beyond ASCII and the like); a changed part is written from the parsed parts.
    std::string SerializeRequestTarget() const;

    static std::string UrlEncode(const std::string& text, bool keepSpaces);
    static std::string UrlEncode(const std::wstring& text);
    static std::string UrlDecode8(const std::string& text);
    static std::wstring UrlDecode(const std::wstring& text);
    static std::wstring UrlDecode(const std::string& text);

    // Where the "://" that ends the address's scheme starts; npos when the address has none.
    // A "://" after the first "/", "?" or "#" stands in the path, query or fragment
    // ("/download?url=http://h/f" is a path with a query, not the scheme "/download?url=http").
    static size_t SchemeEnd(const std::string& text);
    static size_t SchemeEnd(const std::wstring& text);
    // The port a text after a host's ":" names: its decimal digits alone, up to 65535. Any
    // other text (a sign, other characters after the digits, a larger number, nothing) gives
    // 0, a port nothing is connected to, rather than some other port it would come to.
    static int PortOf(const std::string& text);
    static int PortOf(const std::wstring& text);

private:
    void ParseWide(std::wstring rest);
    void TakeServer(const std::wstring& authority);
    template <typename Text> void ParseAfterServer(Text rest);
    std::string WriteAddressPart(bool withFragment) const;
    std::string WritePath() const;
    std::string WriteQuery() const;

    std::wstring m_protocol;
    std::wstring m_server;
    int m_port = -1;
    std::wstring m_localPart;
    std::wstring m_fragment;
    ParameterMap m_parameters;
    bool m_exact = true;
    // The path and query as written (UTF-8, without "?"), each standing for its part until
    // the part is changed.
    std::string m_writtenPath;
    std::string m_writtenQuery;
    bool m_writtenHasQuery = false;
    bool m_pathAsWritten = false;
    bool m_queryAsWritten = false;
};
