function hash(text) {
    var sum = 0;
    for (var i = 0; i < text.length; ++i)
        sum = (sum * 31 + text.charCodeAt(i)) % 1000;
    return sum;
}

function FindProxyForURL(url, host) {
    var proxies = ["PROXY a:1", "PROXY b:2", "PROXY c:3"];
    var labels = host.split(".");
    var n = 0;
    do {
        n++;
        if (labels[n - 1] == "corp") break;
        if (labels[n - 1] == "www") continue;
    } while (n < labels.length);
    var tries = 0;
    while (true) {
        if (++tries > 3) break;
    }
    return proxies[hash(host) % proxies.length] + "; n=" + n + "; tries=" + tries;
}
