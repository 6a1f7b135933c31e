function FindProxyForURL(url, host) {
    var levels = dnsDomainLevels(host);
    var port = 3000 + levels * 7 % 5 - (1 / 4 + 0.75);
    var ratio = host.length / 3;
    var flags = (levels << 2) | 1 ^ 3 & 7;
    if (levels == "0" && host != 0)
        return "DIRECT";
    if (typeof levels === "number" && typeof host == "string" && !isNaN(parseInt("0x1f", 16)))
        return "PROXY p" + port + ":" + (ratio > 3 ? ratio : -ratio) + ":" + flags + ":" + (levels > 1 ? "many" : null) +
               ":" + (1e21 + 0) + ":" + parseInt("42px") + ":" + (0.1 + 0.2) + ":" + (-levels >>> 28) + ":" + (levels != null);
    return "PROXY never:1";
}
