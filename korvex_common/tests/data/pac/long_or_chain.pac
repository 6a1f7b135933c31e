function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".a.example") || dnsDomainIs(host, ".b.example") || dnsDomainIs(host, ".c.example") ||
        dnsDomainIs(host, ".d.example") || dnsDomainIs(host, ".e.example") || dnsDomainIs(host, ".f.example") ||
        dnsDomainIs(host, ".g.example") || dnsDomainIs(host, ".h.example") || dnsDomainIs(host, ".i.example") ||
        dnsDomainIs(host, ".j.example") || dnsDomainIs(host, ".k.example") || dnsDomainIs(host, ".l.example") ||
        dnsDomainIs(host, ".m.example") || dnsDomainIs(host, ".n.example") || dnsDomainIs(host, ".o.example") ||
        dnsDomainIs(host, ".corp.example") || shExpMatch(host, "*.mcom.com") || shExpMatch(host, "10.*") ||
        host == "localhost" || host == "127.0.0.1" || localHostOrDomainIs(host, "www.mcom.com") ||
        (isPlainHostName(host) && host != "www"))
        return "DIRECT";
    else if (shExpMatch(url, "https:*") && !shExpMatch(host, "*.org") && dnsDomainLevels(host) >= 2)
        return "PROXY tls:8443";
    else
        return "PROXY proxy:3128; DIRECT";
}
