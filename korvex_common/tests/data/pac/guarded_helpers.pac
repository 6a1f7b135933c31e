/* Helpers that throw for the hosts they do not take, and a script that catches what
   fails: a site's own proxy, else the address decides, else the proxy chain. */
var sites = {
    app1: "PROXY app-proxy.corp.example:8080",
    db: "DIRECT",
    files: "PROXY files-proxy.partner.example:3128;DIRECT"
};

function siteProxy(host) {
    var label = host.split(".")[0].toLowerCase();
    var proxy = sites[label];
    if (!proxy)
        throw new Error("no site for " + host);
    return proxy;
}

// The label before ".corp.example"; for any other host the match is null and reading
// from it throws.
function corpLabel(host) {
    return host.match(/^([a-z0-9]+)\.corp\.example$/i)[1];
}

function checkedAddress(host) {
    var address = dnsResolve(host);
    if (address == null)
        throw "unresolved";
    return address;
}

function FindProxyForURL(url, host) {
    var answer = "PROXY proxy.corp.example:8080;DIRECT";
    var label;
    try {
        label = corpLabel(host);
    } catch (e) {
        label = e instanceof TypeError ? "" : "?";
    }
    try {
        if (isPlainHostName(host))
            return "DIRECT";
        try {
            answer = siteProxy(host);
        } catch (e) {
            if (!(e instanceof Error))
                throw e;
            var address = checkedAddress(host);
            if (isInNet(address, "10.0.0.0", "255.0.0.0") || isInNet(address, "192.168.0.0", "255.255.0.0"))
                answer = "DIRECT";
        } finally {
            answer = answer.replace(/;\s*/g, "; ");
        }
    } catch (failure) {
        // Names that do not resolve go through the proxy alone.
        answer = typeof failure == "string" ? "PROXY proxy.corp.example:8080" : "PROXY fallback.corp.example:8080";
    }
    return label ? answer + "; PROXY " + label + ".corp-proxy.example:8080" : answer;
}
