// Written without semicolons: each statement ends at its line break.
var internal = ".corp.example"
var fallback = "PROXY external:3128; DIRECT"

function isInternal(host) {
    return dnsDomainIs(host, internal)
        || isPlainHostName(host)
}

function FindProxyForURL(url, host) {
    var scheme = url.substring(0, url.indexOf(":"))
    var level = dnsDomainLevels(host)
    if (isInternal(host))
        return "DIRECT"
    else if (scheme == "https")
        return "PROXY tls:8443"
    var answer = fallback
    if (level > 2) answer = "PROXY deep:3128"
    return answer
}
