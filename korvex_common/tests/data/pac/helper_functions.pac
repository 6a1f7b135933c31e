/* Bypass lists kept in arrays, walked by helper functions. */
var directDomains = [".corp.example", ".lan", "localhost"];
var directNets = [["10.0.0.0", "255.0.0.0"], ["192.168.0.0", "255.255.0.0"], ["127.0.0.0", "255.0.0.0"]];
var calls = 0;

function inList(host, list) {
    for (var i = 0; i < list.length; i++) {
        if (dnsDomainIs(host, list[i]) || host == list[i])
            return true;
    }
    return false;
}

function inNets(address) {
    var i = 0;
    while (i < directNets.length) {
        if (isInNet(address, directNets[i][0], directNets[i][1])) return true;
        i++;
    }
    return false;
}

function countLabels(host) {
    return host.length == 0 ? 0 : 1 + (host.indexOf(".") < 0 ? 0 : countLabels(host.substring(host.indexOf(".") + 1)));
}

var pick = function (host) {
    calls += 1;
    if (inList(host, directDomains)) return "DIRECT";
    var address = dnsResolve(host);
    if (address && inNets(address)) return "DIRECT";
    return countLabels(host) > 3 ? "PROXY deep:3128" : "PROXY proxy:3128";
};

function FindProxyForURL(url, host) {
    var answer = pick(host);
    return calls == 1 ? answer : "PROXY called-twice:1";
}
