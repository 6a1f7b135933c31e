function lastLabel(host) {
    var labels = host.split(".");
    return labels[labels.length - 1];
}

function FindProxyForURL(url, host) {
    var proxy;
    switch (lastLabel(host)) {
    case "example":
        if (dnsDomainIs(host, ".corp.example")) {
            proxy = "DIRECT";
            break;
        }
        // the rest of .example goes on to the partner proxy
    case "org":
        proxy = "PROXY partner:8080";
        break;
    case "com":
    case "net":
        proxy = "PROXY world:3128";
        break;
    default:
        proxy = isPlainHostName(host) ? "DIRECT" : "PROXY other:1";
    }
    switch (dnsDomainLevels(host)) {
    case 0:
        return "DIRECT";
    case 3:
        proxy += "; SOCKS socks:1080";
    }
    return proxy;
}
