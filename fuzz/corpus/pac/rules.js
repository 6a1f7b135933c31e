function FindProxyForURL(url, host) {
 if (shExpMatch(host, "*.example.com")) { return "DIRECT"; }
 else if (isPlainHostName(host) || dnsDomainIs(host, ".local")) return 'PROXY a:1';
 if (dnsDomainLevels(host) == "2") return "PROXY two:1";
 if (host.substring("0", "4") == "www.") return "PROXY w:1";
 return "PROXY p:8080; DIRECT";
}
--
http://www.example.com/index.html
--
www.example.com