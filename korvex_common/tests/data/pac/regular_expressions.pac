var internal = /^(?:[a-z0-9-]+\.)*corp\.example$/i;
var numeric = new RegExp("^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$");

function FindProxyForURL(url, host) {
    if (internal.test(host))
        return "DIRECT";
    var quad = host.match(numeric);
    if (quad)
        return quad[1] == "10" ? "PROXY ten:" + (quad[2] * 100 + +quad[4]) : "PROXY quad:" + quad.length;
    if (/^https:\/\/[^\/]+\/secure\//.test(url))
        return "PROXY secure:443";
    if (shExpMatch(host, "[a-d]*.mcom.com"))
        return "PROXY a-to-d:1";
    var parts = host.replace(/^www\./, "").split(/\./);
    var words = url.match(/[a-z]+/g);
    if (host.search(/\d/) >= 0)
        return "PROXY digits:" + host.replace(/\D+/g, "-");
    return "PROXY " + parts.join("_") + ":" + words.length + "; " + url.replace(/^(\w+):.*$/, "$1").toUpperCase();
}
