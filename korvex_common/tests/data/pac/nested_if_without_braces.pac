// An inner if without braces followed by else: the else is the inner one's.
function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".corp.example"))
        if (shExpMatch(host, "app*.corp.example"))
            return "PROXY internal:8080";
        else
            return "DIRECT";
    if (isPlainHostName(host))
        if (host == "www") return "PROXY plain-www:1";
        else if (host == "intranet") return "DIRECT";
        else return "PROXY plain:2";
    if (isInNet(host, "10.0.0.0", "255.0.0.0"))
        if (isInNet(host, "10.1.0.0", "255.255.0.0")) return "PROXY ten-one:3";
        else return "PROXY ten:4";
    return "PROXY external:3128";
}
