/* c */ function FindProxyForURL(u, h) {
 // x
 if (weekdayRange("MON", "FRI")) return "PROXY wd:1";
 if (timeRange(8, 18)) return "DIRECT";
 if (dateRange("JAN", "MAR", "GMT")) return "SOCKS s:1";
 if (isInNet(dnsResolve(h), "127.0.0.0", "255.0.0.0")) return "DIRECT";
 return "PROXY " + myIpAddress() + ":3128";
}
--
http://localhost/
--
localhost