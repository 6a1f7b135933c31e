function FindProxyForURL(url, host) {
    var lower = host.toLowerCase();
    var first = lower.charAt(0);
    var dot = lower.lastIndexOf(".");
    var tld = dot < 0 ? "" : lower.substr(dot + 1);
    var path = url.slice(url.indexOf("/", 8));
    var code = lower.charCodeAt(0) % 4;
    if (lower.indexOf("corp") != -1 && lower.substring(lower.length - 8) == ".example")
        return "DIRECT";
    if (tld == "com" || tld === "org")
        return "PROXY " + first + code + ":" + path.length;
    return ["PROXY", lower.split(".").slice(0, 2).join("-") + ":" + (dot + 1)].join(" ");
}
